# Reads the flasher's own --help (the program's and each command's) and
# writes what follows from it, so that both follow the help as it changes:
#   COMPLETION  the bash completion (from packaging/vellix-completion.bash.in)
#   MAN         the man page vellix(1), and MAN.gz, made by help2man (when
#               HELP2MAN names it) from the help and an include file of ours:
#               a COMMANDS section with each command's own options, FILES
#
#   cmake -DVELLIX=path/to/vellix -DTEMPLATE=... -DCOMPLETION=... -DMAN=.../vellix.1
#         -DHELP2MAN=/usr/bin/help2man -DUDEV_RULE=/usr/lib/udev/rules.d/70-vellix.rules
#         -P help-docs.cmake
#
# The program runs under its bare name (its folder first on PATH), so that
# its usage lines say "vellix", not the build tree's path.
cmake_minimum_required(VERSION 3.20)
foreach(var VELLIX TEMPLATE COMPLETION MAN HELP2MAN UDEV_RULE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "help-docs.cmake needs -D${var}=...")
  endif()
endforeach()
get_filename_component(vellix_dir ${VELLIX} DIRECTORY)
get_filename_component(vellix_name ${VELLIX} NAME)

function(read_help out)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env "PATH=${vellix_dir}:$ENV{PATH}" ${vellix_name} ${ARGN} --help
    OUTPUT_VARIABLE text ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR text STREQUAL "")
    message(FATAL_ERROR "`vellix ${ARGN} --help` failed (${rc}): ${err}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Parses one help text into <prefix>_summary (its first line), _usage,
# _commands (name list; _command_<name> the description), _options (the
# first name of each option; _names_<first> all of them, _value_<first> the
# value's name or empty for a flag, _desc_<first>) and _positionals (name
# list; _pdesc_<name>). An option's line is "  NAMES [VALUE ...]  DESC", the
# description after the first run of two spaces; a deeper indented line
# carries the description on.
macro(parse_help prefix text)
  set(${prefix}_summary "")
  set(${prefix}_usage "")
  set(${prefix}_commands "")
  set(${prefix}_options "")
  set(${prefix}_positionals "")
  set(section "")
  set(last "")
  # Line by line without a list: a help text may hold ';' and brackets.
  set(_rest "${text}\n")
  while(NOT _rest STREQUAL "")
    string(FIND "${_rest}" "\n" _end)
    string(SUBSTRING "${_rest}" 0 ${_end} line)
    math(EXPR _end "${_end} + 1")
    string(SUBSTRING "${_rest}" ${_end} -1 _rest)
    if(${prefix}_summary STREQUAL "" AND NOT line STREQUAL "")
      set(${prefix}_summary "${line}")
    endif()
    if(line MATCHES "^Usage: [^ ]+(.*)$")
      set(${prefix}_usage "${CMAKE_MATCH_1}")
      continue()
    endif()
    if(line MATCHES "^[A-Za-z][^:]*:$")
      string(REGEX REPLACE ":$" "" section "${line}")
      set(last "")
      continue()
    endif()
    if(line MATCHES "^     +([^ ].*)$" AND NOT last STREQUAL "")
      string(APPEND ${last} " ${CMAKE_MATCH_1}")
      continue()
    endif()
    set(last "")
    if(NOT line MATCHES "^  [^ ]")
      continue()
    endif()
    string(SUBSTRING "${line}" 2 -1 body)
    string(FIND "${body}" "  " gap)
    if(gap EQUAL -1)
      set(left "${body}")
      set(desc "")
    else()
      string(SUBSTRING "${body}" 0 ${gap} left)
      string(SUBSTRING "${body}" ${gap} -1 desc)
      string(STRIP "${desc}" desc)
    endif()
    string(REPLACE " " ";" words "${left}")
    list(POP_FRONT words head)
    if(section STREQUAL "Subcommands" OR section STREQUAL "Commands")
      list(APPEND ${prefix}_commands ${head})
      set(${prefix}_command_${head} "${desc}")
      set(last ${prefix}_command_${head})
    elseif(section STREQUAL "Positionals" OR section STREQUAL "Arguments")
      list(APPEND ${prefix}_positionals ${head})
      set(${prefix}_pdesc_${head} "${desc}")
      set(last ${prefix}_pdesc_${head})
    elseif(head MATCHES "^-")
      string(REPLACE "," ";" names "${head}")
      list(GET names 0 first)
      list(APPEND ${prefix}_options ${first})
      set(${prefix}_names_${first} ${names})
      set(${prefix}_value_${first} "")
      list(LENGTH words n)
      if(n GREATER 0)  # not if(words): a value named N is a false constant
        list(GET words 0 value)
        set(${prefix}_value_${first} "${value}")
      endif()
      set(${prefix}_desc_${first} "${desc}")
      set(last ${prefix}_desc_${first})
    endif()
  endwhile()
endmacro()

# Text as roff: backslashes and hyphens escaped, no line taken for a request.
function(roff out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  if(text MATCHES "^[.']")
    set(text "\\&${text}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Appends to `out` option `o` of the help parsed as `prefix`: its names in
# bold, its value's name in italics, then its description.
function(man_option out prefix o)
  list(JOIN ${prefix}_names_${o} ", " names)
  roff(names "${names}")
  set(value "")
  if(NOT ${prefix}_value_${o} STREQUAL "")
    roff(value " \\fI${${prefix}_value_${o}}\\fR")
    string(REPLACE "\\efI" "\\fI" value "${value}")
    string(REPLACE "\\efR" "\\fR" value "${value}")
  endif()
  roff(desc "${${prefix}_desc_${o}}")
  set(${out} "${${out}}.TP\n\\fB${names}\\fR${value}\n${desc}\n" PARENT_SCOPE)
endfunction()

read_help(main_text)
parse_help(main "${main_text}")
if(NOT main_commands OR NOT main_options)
  message(FATAL_ERROR "no commands or options found in `vellix --help`:\n${main_text}")
endif()

# Every name of a list of options, and those that take a value (a file, or
# anything else), for the completion.
function(option_words prefix all_out file_out value_out)
  set(all "")
  set(files "")
  set(values "")
  foreach(o IN LISTS ${prefix}_options)
    list(APPEND all ${${prefix}_names_${o}})
    set(v "${${prefix}_value_${o}}")
    if(v MATCHES "FILE|PATH|DIR")
      list(APPEND files ${${prefix}_names_${o}})
    elseif(NOT v STREQUAL "")
      list(APPEND values ${${prefix}_names_${o}})
    endif()
  endforeach()
  set(${all_out} ${all} PARENT_SCOPE)
  set(${file_out} ${files} PARENT_SCOPE)
  set(${value_out} ${values} PARENT_SCOPE)
endfunction()

# The simulated device's options have a help of their own.
execute_process(COMMAND ${CMAKE_COMMAND} -E env "PATH=${vellix_dir}:$ENV{PATH}" ${vellix_name} --help-simulate
  OUTPUT_VARIABLE sim_text ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR sim_text STREQUAL "")
  message(FATAL_ERROR "`vellix --help-simulate` failed (${rc}): ${err}")
endif()
parse_help(sim "${sim_text}")
if(NOT sim_options)
  message(FATAL_ERROR "no options found in `vellix --help-simulate`:\n${sim_text}")
endif()

option_words(main global_words file_words value_words)
option_words(sim sim_words sim_files sim_values)
list(APPEND global_words ${sim_words})
list(APPEND file_words ${sim_files})
list(APPEND value_words ${sim_values})
list(REMOVE_DUPLICATES global_words)
set(command_cases "")
set(positional_cases "")
set(man "[COMMANDS]\n")
foreach(c IN LISTS main_commands)
  read_help(text ${c})
  parse_help(sub "${text}")
  option_words(sub words files values)
  list(APPEND file_words ${files})
  list(APPEND value_words ${values})
  list(REMOVE_ITEM words ${global_words})
  list(JOIN words " " words)
  string(APPEND command_cases "    ${c}) opts+=\" ${words}\" ;;\n")
  if(sub_positionals)
    string(APPEND positional_cases "    ${c}) files=1 ;;\n")
  endif()

  roff(usage "vellix${sub_usage}")
  roff(summary "${sub_summary}")
  string(APPEND man ".SS \"${usage}\"\n${summary}\n")
  foreach(p IN LISTS sub_positionals)
    roff(name "${p}")
    roff(desc "${sub_pdesc_${p}}")
    string(APPEND man ".TP\n\\fI${name}\\fR\n${desc}\n")
  endforeach()
  foreach(o IN LISTS sub_options)
    # What the program's own options say is in OPTIONS already.
    if(o IN_LIST main_options)
      continue()
    endif()
    man_option(man sub ${o})
  endforeach()
endforeach()
string(APPEND man "[SIMULATION]\n"
  "With \\fB\\-\\-simulate\\fR every command runs against a built-in simulated device, "
  "the same strict bootloader in memory, on a clock of its own; these options set it up "
  "(\\fBvellix \\-\\-help\\-simulate\\fR lists them):\n")
foreach(o IN LISTS sim_options)
  man_option(man sim ${o})
endforeach()
# Each example: what it does, then the command line.
set(examples
  "Flash a file into the one device present, erasing it first"
  "vellix flash firmware.hex"
  "Flash it and start the application, with one JSON object for a script"
  "vellix \\-\\-json flash \\-\\-run firmware.hex"
  "Check a file and see what would be sent, touching no device"
  "vellix flash \\-\\-dry\\-run firmware.hex"
  "Flash every device present, all at once"
  "vellix flash \\-\\-all firmware.hex"
  "A production station: flash each board as it is plugged in, a log line per board"
  "vellix station \\-\\-log boards.jsonl firmware.hex"
  "The devices present, with their paths and USB ports"
  "vellix list"
  "Try a flash without hardware"
  "vellix \\-\\-simulate flash \\-\\-image\\-out flashed.hex firmware.hex")
string(APPEND man "[EXAMPLES]\n")
list(LENGTH examples n)
math(EXPR last "${n} - 1")
foreach(i RANGE 0 ${last} 2)
  math(EXPR j "${i} + 1")
  list(GET examples ${i} what)
  list(GET examples ${j} line)
  string(APPEND man ".TP\n${what}:\n.B ${line}\n")
endforeach()
roff(rule "${UDEV_RULE}")
string(APPEND man "[FILES]\n.TP\n\\fI${rule}\\fR\n"
  "The udev rule that lets users of the plugdev group, and whoever sits at the machine's seat, "
  "open the bootloader's hidraw device (04D8:003C); without it only root can.\n"
  "[SEE ALSO]\n.BR udev (7)\n")
file(WRITE ${MAN}.include "${man}")

list(REMOVE_DUPLICATES file_words)
list(REMOVE_DUPLICATES value_words)
list(JOIN main_commands " " VELLIX_COMMANDS)
list(JOIN global_words " " VELLIX_GLOBAL_OPTIONS)
list(JOIN file_words " " VELLIX_FILE_OPTIONS)
list(JOIN value_words " " VELLIX_VALUE_OPTIONS)
set(VELLIX_COMMAND_OPTIONS "${command_cases}")
set(VELLIX_COMMAND_FILES "${positional_cases}")
configure_file(${TEMPLATE} ${COMPLETION} @ONLY)

if(HELP2MAN)
  # The NAME line is the help's first line, less the program's name.
  string(REGEX REPLACE "^vellix: *" "" name "${main_summary}")
  execute_process(COMMAND ${CMAKE_COMMAND} -E env "PATH=${vellix_dir}:$ENV{PATH}"
      ${HELP2MAN} --no-info --section=1 "--name=${name}" --include=${MAN}.include --output=${MAN} ${vellix_name}
    RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "help2man failed (${rc}): ${err}")
  endif()
  # gzip -n: no name or time stamp in the file, so that it is the same every build.
  execute_process(COMMAND gzip -9nc ${MAN} OUTPUT_FILE ${MAN}.gz RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip of ${MAN} failed (${rc})")
  endif()
endif()
