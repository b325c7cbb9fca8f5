# The driver's floors: the shell (Wmp_nt40/) over call control and the line hardware
# (Common/) over the signalling stacks (signalling/). Includes run down, never up: what a
# lower floor needs of a higher one is declared in a header of its own floor
# (Common/RSS_link.h, RSS_shell.h and ser_port.h; signalling/SgnlTypes.h, TmrPool.h,
# Trace.h and Sgnl.h) and implemented above it. Test programs (*_test.cpp) may include
# any floor.
#
#   vornet_driver_floor_faults(ROOT VAR)       VAR: every include under ROOT/driver that
#                                              runs up, as "file: included path"
#   cmake -DROOT=<source dir> -P floors.cmake  fails, naming each one
#   cmake -DPROBE=<scratch dir> -P floors.cmake  the check itself, over a table of cases

# Each floor with the folders above it (a regular expression).
set(VORNET_DRIVER_FLOORS "Common=Wmp_nt40" "signalling=Wmp_nt40|Common")

function(vornet_driver_floor_faults root var)
  set(faults)
  foreach(floor ${VORNET_DRIVER_FLOORS})
    string(REPLACE "=" ";" floor "${floor}")
    list(GET floor 0 dir)
    list(GET floor 1 above)
    file(GLOB_RECURSE sources RELATIVE ${root} ${root}/driver/${dir}/*.h ${root}/driver/${dir}/*.hpp
         ${root}/driver/${dir}/*.inc ${root}/driver/${dir}/*.cpp)
    list(SORT sources)
    foreach(src ${sources})
      if(src MATCHES "_test\\.cpp$")
        continue()
      endif()
      file(STRINGS ${root}/${src} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
      foreach(line ${lines})
        if(line MATCHES "include[ \t]*[\"<]([^\">]*)[\">]")
          set(path ${CMAKE_MATCH_1})
          if(path MATCHES "(^|/)(${above})/")
            list(APPEND faults "${src}: ${path}")
          endif()
        endif()
      endforeach()
    endforeach()
  endforeach()
  set(${var} ${faults} PARENT_SCOPE)
endfunction()

function(vornet_driver_floor_check root)
  vornet_driver_floor_faults(${root} faults)
  if(faults)
    list(JOIN faults "\n  " text)
    message(FATAL_ERROR "driver: includes that run up a floor (shell over Common over signalling); "
                        "declare what is needed in a header of the lower floor instead:\n  ${text}")
  endif()
endfunction()

# A scratch tree of one source per case; each case is "path|include line|faults expected".
function(vornet_driver_floor_probe scratch)
  set(cases
      "driver/Common/Up.h|#include \"driver/Wmp_nt40/Wmp_link.h\"|1"
      "driver/Common/Up.cpp|  #  include <driver/Wmp_nt40/ser_init.h>|1"
      "driver/Common/Down.cpp|#include \"driver/signalling/Sgnl.h\"|0"
      "driver/Common/Side.cpp|#include \"driver/Common/RSS_link.h\"|0"
      "driver/Common/Up_test.cpp|#include \"driver/Wmp_nt40/Wmp_link.h\"|0"
      "driver/signalling/rbs/Up.cpp|#include \"driver/Common/RSS_init.h\"|1"
      "driver/signalling/Up.h|#include \"../Wmp_nt40/Wmp_shel.h\"|1"
      "driver/signalling/Other.h|#include \"QLCommon/Adapter.h\"|0"
      "driver/signalling/Comment.h|// #include \"driver/Common/RSS_init.h\"|0"
      "driver/Wmp_nt40/Down.cpp|#include \"driver/Common/RSS_init.h\"|0")
  foreach(case ${cases})
    string(REPLACE "|" ";" case "${case}")
    list(GET case 0 path)
    list(GET case 1 line)
    list(GET case 2 expected)
    file(REMOVE_RECURSE ${scratch}/driver)
    file(WRITE ${scratch}/${path} "// probe\n${line}\n")
    vornet_driver_floor_faults(${scratch} faults)
    list(LENGTH faults found)
    if(NOT found EQUAL expected)
      message(FATAL_ERROR "floor check: ${path} with '${line}' gave ${found} faults, not ${expected}: ${faults}")
    endif()
  endforeach()
  file(REMOVE_RECURSE ${scratch}/driver)
  message(STATUS "floor check: every case as expected")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(DEFINED PROBE)
    vornet_driver_floor_probe(${PROBE})
  elseif(DEFINED ROOT)
    vornet_driver_floor_check(${ROOT})
  else()
    message(FATAL_ERROR "floors.cmake: give -DROOT=<source dir> or -DPROBE=<scratch dir>")
  endif()
endif()
