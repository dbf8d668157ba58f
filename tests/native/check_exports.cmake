# Fails unless the module's defined dynamic symbols are exactly its init
# function and the four native functions: no table variable, no std::
# template instantiations. EXPECTED, if given, is the list for another
# module (lzwpack's codec: its init function alone).
#   cmake -DNM=<nm> -DMODULE=<module .so> [-DEXPECTED=<names>] -P check_exports.cmake
execute_process(COMMAND "${NM}" -D --defined-only "${MODULE}"
                OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${MODULE}")
endif()

string(REGEX MATCHALL "[^\n]+" lines "${listing}")
set(exported)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^.* " "" name "${line}")
  list(APPEND exported "${name}")
endforeach()
list(SORT exported)

if(DEFINED EXPECTED)
  # Another module's list, separated by semicolons.
  set(expected ${EXPECTED})
else()
  set(expected
    PyInit_cobaltwren
    _Z8compressPhl
    _Z15get_code_stringRNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEPiii
    _Z10print_treePiii
    _Z19get_common_code_lenPiS_iii)
endif()
list(SORT expected)

if(NOT exported STREQUAL expected)
  list(JOIN exported "\n  " got)
  list(JOIN expected "\n  " want)
  message(FATAL_ERROR "dynamic symbols of ${MODULE}:\n  ${got}\nexpected:\n  ${want}")
endif()
list(LENGTH exported count)
message(STATUS "${count} dynamic symbols, as expected")
