# Writes what is derived from brisel's own --help output: the bash completion (subcommands,
# options, the values of options that list them, file names where a <PATH> is expected) and,
# for help2man, a man page section with every subcommand's help.
# Usage: cmake -DBRISEL=/path/to/brisel -DOUTPUT=/path/to/completion -DMAN_INCLUDE=/path/to/file
#        -P BriselFromHelp.cmake
cmake_minimum_required(VERSION 3.25)

# Reads `brisel [SUBCOMMAND] --help` into <prefix>_options, <prefix>_valued (options that take a
# value, as "--opt=VALUE_NAME"), <prefix>_choices_<opt> (listed values), <prefix>_positionals
# and <prefix>_subcommands.
function(read_help prefix)
  execute_process(COMMAND ${BRISEL} ${ARGN} --help
    OUTPUT_VARIABLE text ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${BRISEL} ${ARGN} --help failed (${rc}): ${err}")
  endif()
  # Brackets and semicolons would upset CMake's list splitting; none of them is needed.
  set(${prefix}_text "${text}" PARENT_SCOPE)
  string(REPLACE ";" " " text "${text}")
  string(REPLACE "[" "" text "${text}")
  string(REPLACE "]" "" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(section "")
  set(options "")
  set(valued "")
  set(positionals "")
  set(subcommands "")
  set(last "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([A-Z][a-z]+):$")
      set(section "${CMAKE_MATCH_1}")
    elseif(section STREQUAL "Options" AND line MATCHES "^  (-[A-Za-z],)?(--[a-z][a-z0-9-]*)( <([A-Z_=]+)>)?")
      set(last "${CMAKE_MATCH_2}")
      list(APPEND options "${last}")
      if(CMAKE_MATCH_4)
        list(APPEND valued "${last}=${CMAKE_MATCH_4}")
      endif()
      set(choices_${last} "")
    elseif(section STREQUAL "Options" AND last AND line MATCHES "^      +possible values: (.*)$")
      string(REGEX REPLACE ", *" ";" values "${CMAKE_MATCH_1}")
      string(STRIP "${values}" values)
      list(APPEND choices_${last} ${values})
      set(${prefix}_choices_${last} "${choices_${last}}" PARENT_SCOPE)
    elseif(section STREQUAL "Options" AND last AND line MATCHES "^                    +([a-z0-9][a-z0-9-]*)  ")
      list(APPEND choices_${last} "${CMAKE_MATCH_1}")
      set(${prefix}_choices_${last} "${choices_${last}}" PARENT_SCOPE)
    elseif(section STREQUAL "Positionals" AND line MATCHES "^  <([A-Z_]+)>")
      list(APPEND positionals "${CMAKE_MATCH_1}")
    elseif(section STREQUAL "Subcommands" AND line MATCHES "^  ([a-z][a-z0-9-]*) ")
      list(APPEND subcommands "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(${prefix}_options "${options}" PARENT_SCOPE)
  set(${prefix}_valued "${valued}" PARENT_SCOPE)
  set(${prefix}_positionals "${positionals}" PARENT_SCOPE)
  set(${prefix}_subcommands "${subcommands}" PARENT_SCOPE)
endfunction()

# Appends to <out> the case branches for the values of <prefix>'s options; <pattern> is what
# the "subcommand option" word pair must match.
function(value_branches out prefix pattern)
  set(branches "${${out}}")
  foreach(entry IN LISTS ${prefix}_valued)
    string(REGEX REPLACE "=.*" "" option "${entry}")
    string(REGEX REPLACE ".*=" "" value_name "${entry}")
    # A subcommand's help repeats the global options; their branches come once, at the end.
    if(NOT prefix STREQUAL "top" AND option IN_LIST global_valued_names)
      continue()
    endif()
    if(DEFINED ${prefix}_choices_${option} AND NOT "${${prefix}_choices_${option}}" STREQUAL "")
      list(JOIN ${prefix}_choices_${option} " " words)
      string(APPEND branches "    ${pattern} ${option}\") COMPREPLY=($(compgen -W '${words}' -- \"$cur\")) ;;\n")
    elseif(value_name MATCHES "PATH|LIBRARY|FILE")
      string(APPEND branches "    ${pattern} ${option}\") COMPREPLY=($(compgen -f -- \"$cur\")) ;;\n")
    else()
      string(APPEND branches "    ${pattern} ${option}\") COMPREPLY=() ;;\n")
    endif()
  endforeach()
  set(${out} "${branches}" PARENT_SCOPE)
endfunction()

read_help(top)
if(NOT top_subcommands OR NOT top_options)
  message(FATAL_ERROR "${BRISEL} --help listed no subcommands or options: its layout changed")
endif()

set(global_valued_names "")
foreach(entry IN LISTS top_valued)
  string(REGEX REPLACE "=.*" "" option "${entry}")
  list(APPEND global_valued_names "${option}")
endforeach()

# The man page section: each subcommand's help as the program prints it, in roff.
set(man_section "[SUBCOMMANDS IN DETAIL]\n")
set(sub_value_branches "")
set(sub_option_branches "")
set(positional_branches "")
foreach(sub IN LISTS top_subcommands)
  read_help(s ${sub})
  if(NOT sub STREQUAL "help")
    string(REPLACE "\\" "\\e" roff "${s_text}")
    string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" roff "${roff}")
    string(APPEND man_section ".SS \"brisel ${sub}\"\n.nf\n${roff}.fi\n")
  endif()
  value_branches(sub_value_branches s "\"${sub}")
  list(REMOVE_ITEM s_options ${top_options})
  list(JOIN s_options " " words)
  string(APPEND sub_option_branches "        ${sub}) sub_options='${words}' ;;\n")
  if(sub STREQUAL "help")
    string(APPEND positional_branches "          help) COMPREPLY=($(compgen -W \"$subcommands\" -- \"$cur\")) ;;\n")
  elseif("PATH" IN_LIST s_positionals)
    string(APPEND positional_branches "          ${sub}) COMPREPLY=($(compgen -f -- \"$cur\")) ;;\n")
  endif()
endforeach()
set(global_value_branches "")
value_branches(global_value_branches top "*\"")

list(JOIN top_subcommands " " subcommand_words)
list(JOIN top_options " " global_option_words)
list(JOIN global_valued_names " " global_valued_words)

file(WRITE "${OUTPUT}.tmp" "# Bash completion of brisel, generated from `brisel --help` when brisel was built.
_brisel() {
  local cur=\${COMP_WORDS[COMP_CWORD]} prev=
  ((COMP_CWORD > 0)) && prev=\${COMP_WORDS[COMP_CWORD - 1]}
  local subcommands='${subcommand_words}'
  local global_options='${global_option_words}'
  local global_valued=' ${global_valued_words} '
  local sub= sub_options= i word

  # The subcommand is the first word that is neither an option nor a global option's value.
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=\${COMP_WORDS[i]}
    if [[ $global_valued == *\" $word \"* ]]; then
      ((i++))
    elif [[ $word != -* ]]; then
      sub=$word
      break
    fi
  done

  # A value for the option just before the cursor.
  case \"$sub $prev\" in
${sub_value_branches}${global_value_branches}    *)
      case $sub in
${sub_option_branches}      esac
      if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W \"$sub_options $global_options\" -- \"$cur\"))
      elif [[ -z $sub ]]; then
        COMPREPLY=($(compgen -W \"$subcommands\" -- \"$cur\"))
      else
        case $sub in
${positional_branches}        esac
      fi
      ;;
  esac
}
complete -F _brisel brisel
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
if(MAN_INCLUDE)
  file(WRITE "${MAN_INCLUDE}" "${man_section}")
endif()
