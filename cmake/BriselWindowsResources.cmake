# What Windows shows of a binary: a version resource (product, version, description) in each
# DLL and program we ship, and in each program the application manifest. windres compiles them
# from packaging/windows/version.rc.in, configured here per target.
set(brisel_resource_dir ${PROJECT_BINARY_DIR}/packaging/resources)

function(brisel_windows_resources target description)
  get_target_property(type ${target} TYPE)
  set(BRISEL_FILE_DESCRIPTION "${description}")
  set(BRISEL_FILE_NAME "$<TARGET_FILE_NAME:${target}>")
  set(BRISEL_INTERNAL_NAME "$<TARGET_FILE_BASE_NAME:${target}>")
  if(type STREQUAL "EXECUTABLE")
    set(BRISEL_FILE_TYPE VFT_APP)
    configure_file(${brisel_package_dir}/brisel.manifest.in ${brisel_resource_dir}/${target}.manifest.in @ONLY)
    file(GENERATE OUTPUT ${brisel_resource_dir}/${target}.manifest INPUT ${brisel_resource_dir}/${target}.manifest.in)
    # 1 is the manifest a process is created with, 24 the manifest resource type.
    set(BRISEL_MANIFEST_RESOURCE "1 24 \"${brisel_resource_dir}/${target}.manifest\"")
  else()
    set(BRISEL_FILE_TYPE VFT_DLL)
    set(BRISEL_MANIFEST_RESOURCE "")
  endif()
  configure_file(${brisel_package_dir}/version.rc.in ${brisel_resource_dir}/${target}.rc.in @ONLY)
  file(GENERATE OUTPUT ${brisel_resource_dir}/${target}.rc INPUT ${brisel_resource_dir}/${target}.rc.in)
  target_sources(${target} PRIVATE ${brisel_resource_dir}/${target}.rc)
endfunction()
