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

# roff for one line of help text: backslashes kept, a leading control character neutralised.
function(roff_text out text)
  string(REPLACE "\\" "\\e" text "${text}")
  if(text MATCHES "^[.']")
    set(text "\\&${text}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# roff for an option or value name: hyphens as \- so that the name can be searched and copied.
function(roff_name out text)
  roff_text(text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The man page section of one subcommand, from `brisel <sub> --help`: its summary, usage, and
# an entry per positional and per option of its own, filled by the formatter so that any width
# fits. The global options are left to the page's own OPTIONS section.
function(man_subsection out sub text)
  # Brackets and semicolons would upset CMake's list splitting: carried through as markers.
  string(REPLACE "[" "<LB>" text "${text}")
  string(REPLACE "]" "<RB>" text "${text}")
  string(REPLACE ";" "<SC>" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(roff ".SS \"brisel ${sub}\"\n")
  set(section "")
  set(first ON)
  set(skip OFF)
  foreach(line IN LISTS lines)
    if(first)
      roff_text(line "${line}")
      string(APPEND roff "${line}\n")
      set(first OFF)
    elseif(line MATCHES "^Usage: brisel (.*)$")
      roff_text(usage "${CMAKE_MATCH_1}")
      string(APPEND roff ".PP\n\\fBbrisel\\fR ${usage}\n")
    elseif(line MATCHES "^([A-Z][A-Za-z ]+):$")
      set(section "${CMAKE_MATCH_1}")
    elseif(NOT (section STREQUAL "Options" OR section STREQUAL "Positionals"))
      continue()
    elseif(line MATCHES "^  (-[A-Za-z],)?(--?[A-Za-z0-9][A-Za-z0-9-]*)( <([^>]+)>)?( +(.*))?$")
      # An entry: the option, its value name, and the start of its help.
      set(option "${CMAKE_MATCH_2}")
      set(value_name "${CMAKE_MATCH_4}")
      set(help "${CMAKE_MATCH_6}")
      set(skip OFF)
      if(option STREQUAL "--help")
        set(skip ON)
        continue()
      endif()
      roff_name(tag "${option}")
      set(tag "\\fB${tag}\\fR")
      if(value_name)
        roff_name(value_name "${value_name}")
        string(APPEND tag " \\fI${value_name}\\fR")
      endif()
      string(APPEND roff ".TP\n${tag}\n")
      if(NOT help STREQUAL "")
        roff_text(help "${help}")
        string(APPEND roff "${help}\n")
      endif()
    elseif(line MATCHES "^  <([^>]+)>( +(.*))?$")
      set(skip OFF)
      roff_name(tag "${CMAKE_MATCH_1}")
      string(APPEND roff ".TP\n\\fI${tag}\\fR\n")
      if(NOT "${CMAKE_MATCH_3}" STREQUAL "")
        roff_text(help "${CMAKE_MATCH_3}")
        string(APPEND roff "${help}\n")
      endif()
    elseif(NOT skip AND line MATCHES "^      +([a-z0-9][a-z0-9-]*)  +(.*)$")
      # One of an option's listed values with its meaning.
      roff_name(value "${CMAKE_MATCH_1}")
      roff_text(meaning "${CMAKE_MATCH_2}")
      string(APPEND roff ".RS\n.TP 12\n\\fB${value}\\fR\n${meaning}\n.RE\n")
    elseif(NOT skip AND line MATCHES "^      +(.*)$")
      roff_text(more "${CMAKE_MATCH_1}")
      string(APPEND roff "${more}\n")
    endif()
  endforeach()
  string(REPLACE "<LB>" "[" roff "${roff}")
  string(REPLACE "<RB>" "]" roff "${roff}")
  string(REPLACE "<SC>" ";" roff "${roff}")
  set(${out} "${${out}}${roff}" PARENT_SCOPE)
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
      string(APPEND branches "    ${pattern} ${option}\") mapfile -t COMPREPLY < <(compgen -W '${words}' -- \"$cur\") ;;\n")
    elseif(value_name MATCHES "PATH|LIBRARY|FILE")
      string(APPEND branches "    ${pattern} ${option}\") _brisel_paths \"$cur\" ;;\n")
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
    man_subsection(man_section ${sub} "${s_text}")
  endif()
  value_branches(sub_value_branches s "\"${sub}")
  list(REMOVE_ITEM s_options ${top_options})
  list(JOIN s_options " " words)
  string(APPEND sub_option_branches "        ${sub}) sub_options='${words}' ;;\n")
  if(sub STREQUAL "help")
    string(APPEND positional_branches "          help) mapfile -t COMPREPLY < <(compgen -W \"$subcommands\" -- \"$cur\") ;;\n")
  elseif("PATH" IN_LIST s_positionals)
    string(APPEND positional_branches "          ${sub}) _brisel_paths \"$cur\" ;;\n")
  endif()
endforeach()
set(global_value_branches "")
value_branches(global_value_branches top "*\"")

list(JOIN top_subcommands " " subcommand_words)
list(JOIN top_options " " global_option_words)
list(JOIN global_valued_names " " global_valued_words)

file(WRITE "${OUTPUT}.tmp" "# Bash completion of brisel, generated from `brisel --help` when brisel was built.

# File names, one per line and never split at spaces. `complete -o filenames` below has readline
# quote them and end a directory with a slash instead of a space, so one can descend into it.
_brisel_paths() {
  local word=$1
  # The word as typed may open with a quote or escape its spaces; the names on disk do not.
  case $word in \\\"*|\\'*) word=\${word:1} ;; esac
  word=\${word//\\\\/}
  mapfile -t COMPREPLY < <(compgen -f -- \"$word\")
}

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
        mapfile -t COMPREPLY < <(compgen -W \"$sub_options $global_options\" -- \"$cur\")
      elif [[ -z $sub ]]; then
        mapfile -t COMPREPLY < <(compgen -W \"$subcommands\" -- \"$cur\")
      else
        case $sub in
${positional_branches}        esac
      fi
      ;;
  esac
}
complete -o filenames -F _brisel brisel
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
if(MAN_INCLUDE)
  file(WRITE "${MAN_INCLUDE}" "${man_section}")
endif()
