# Shared build helpers for every folder.

if(SONVARI_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(SONVARI_TSAN)
  if(SONVARI_SANITIZE)
    message(FATAL_ERROR "SONVARI_TSAN and SONVARI_SANITIZE cannot be combined")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  # g++ warns that the sanitizer does not model fences; clang says nothing.
  add_compile_options($<$<COMPILE_LANG_AND_ID:CXX,GNU>:-Wno-tsan>)
  # Lets tests that cannot run under ThreadSanitizer skip themselves.
  add_compile_definitions(SV_TSAN=1)
endif()
if(SONVARI_FUZZ)
  # Instrument everything for coverage; only the fuzz targets link the fuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# Our own code builds warning-free.
function(sv_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# sv_sources(VAR DIR...) collects the C++ sources of folders, so that new files
# join their target without edits to a shared list.
function(sv_sources out)
  set(all)
  foreach(dir ${ARGN})
    file(GLOB found CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.h)
    list(APPEND all ${found})
  endforeach()
  set(${out} ${all} PARENT_SCOPE)
endfunction()

# sv_test_area(NAME LIBS...) builds tests/<NAME>/*.cpp into one executable
# test_<NAME>, with the shared test support, and registers it with CTest.
function(sv_test_area name)
  sv_sources(srcs ${CMAKE_CURRENT_SOURCE_DIR})
  add_executable(test_${name} ${srcs})
  sv_warnings(test_${name})
  target_link_libraries(test_${name} PRIVATE sv_testsupport ${ARGN})
  add_test(NAME ${name} COMMAND test_${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES TIMEOUT 900)
endfunction()
