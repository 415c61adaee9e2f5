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
# test_<NAME>, with the shared test support. Its CTest entry is made when the
# area's folder is done, once the area has all its links: a configuration
# picks its areas by name or by whether they link Qt (SONVARI_TEST_AREAS),
# and the slowest suites run as shards (tests/CMakeLists.txt). The area's
# *_test_support.cpp files, which other areas' tests may use too, form the
# library sv_<NAME>_testsupport, so that they are compiled once.
function(sv_test_area name)
  sv_sources(srcs ${CMAKE_CURRENT_SOURCE_DIR})
  set(support ${srcs})
  list(FILTER support INCLUDE REGEX "_test_support\\.cpp$")
  set(links sv_testsupport ${ARGN})
  if(support)
    list(REMOVE_ITEM srcs ${support})
    add_library(sv_${name}_testsupport STATIC ${support})
    target_include_directories(sv_${name}_testsupport PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(sv_${name}_testsupport PUBLIC ${links})
    sv_warnings(sv_${name}_testsupport)
    list(APPEND links sv_${name}_testsupport)
  endif()
  add_executable(test_${name} ${srcs})
  sv_warnings(test_${name})
  target_link_libraries(test_${name} PRIVATE ${links})
  # The host's control tool runs beside the tests: they call it, and the host
  # runs the simulated PC's programs through it.
  add_dependencies(test_${name} sonvari-host)
  # The name is bound now; a deferred call's own arguments are read when it runs.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL sv_register_test_area [[${name}]])")
endfunction()

# Registers test area NAME with CTest when this configuration runs it, as
# SV_TEST_SHARDS_<NAME> GoogleTest shards (one when unset), and makes
# sv_test_programs build it.
function(sv_register_test_area name)
  set(wanted TRUE)
  if(SONVARI_TEST_AREAS AND NOT name IN_LIST SONVARI_TEST_AREAS)
    set(wanted FALSE)
    if("qt-free" IN_LIST SONVARI_TEST_AREAS)
      sv_links(test_${name} "Qt6::Core" qt)
      if(NOT qt)
        set(wanted TRUE)
      endif()
    endif()
  endif()
  if(NOT wanted)
    return()
  endif()
  add_dependencies(sv_test_programs test_${name})
  set(shards 1)
  if(SV_TEST_SHARDS_${name})
    set(shards ${SV_TEST_SHARDS_${name}})
  endif()
  if(shards EQUAL 1)
    add_test(NAME ${name} COMMAND test_${name} --gtest_brief=1)
    set_tests_properties(${name} PROPERTIES TIMEOUT 900)
    return()
  endif()
  # ctest starts the costliest tests first: the suites split most run longest.
  math(EXPR cost "${shards} * 100")
  math(EXPR last "${shards} - 1")
  foreach(i RANGE ${last})
    math(EXPR n "${i} + 1")
    add_test(NAME ${name}-${n} COMMAND test_${name} --gtest_brief=1)
    set_tests_properties(${name}-${n} PROPERTIES TIMEOUT 900 COST ${cost}
                         ENVIRONMENT "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${i}")
  endforeach()
endfunction()

# --- Build time ---------------------------------------------------------------

# Every build-system target below DIR, its subfolders' too.
function(sv_targets_below dir out)
  get_property(all DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    sv_targets_below(${sub} found)
    list(APPEND all ${found})
  endforeach()
  set(${out} ${all} PARENT_SCOPE)
endfunction()

# Whether TARGET links LIB, itself or through the libraries it links.
function(sv_links target lib out)
  set(queue ${target})
  set(seen)
  while(queue)
    list(POP_FRONT queue t)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" t "${t}")
    if(t STREQUAL lib)
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
    if(NOT TARGET ${t} OR t IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(libs ${t} INTERFACE_LINK_LIBRARIES)
    if(libs)
      list(APPEND queue ${libs})
    endif()
    get_target_property(imported ${t} IMPORTED)
    if(NOT imported)
      get_target_property(libs ${t} LINK_LIBRARIES)
      if(libs)
        list(APPEND queue ${libs})
      endif()
    endif()
  endwhile()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

# Run once all targets exist (end of the top-level CMakeLists.txt):
# - a precompiled header for each target of ours with at least four sources:
#   the standard library, the Qt modules the target links and, for tests,
#   GoogleTest (cmake/pch/); parsing those headers is most of a file's time;
# - unity builds for the libraries in SV_UNITY_TARGETS, whose files are known
#   to share no names in their anonymous namespaces, and for the test
#   programs in batches of SONVARI_TEST_UNITY_BATCH files (a test file's names
#   at file scope must therefore differ from those of the other files of its
#   area, or be shared from the area's support header);
# - under ThreadSanitizer, every Qt program links sv_tsan_qt;
# - the test programs' own code gets SONVARI_TEST_CODE_FLAGS.
function(sv_finish_targets)
  sv_targets_below(${PROJECT_SOURCE_DIR} targets)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    if(TARGET sv_tsan_qt AND type STREQUAL "EXECUTABLE")
      sv_links(${t} Qt6::Core qt)
      if(qt)
        target_link_libraries(${t} PRIVATE sv_tsan_qt)
      endif()
    endif()
    get_target_property(sources ${t} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.cpp$")
    list(LENGTH sources count)
    sv_links(${t} GTest::gtest tests)
    set(unity FALSE)
    if(t IN_LIST SV_UNITY_TARGETS)
      set_target_properties(${t} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
      set(unity TRUE)
    elseif(tests AND type STREQUAL "EXECUTABLE" AND SONVARI_TEST_UNITY_BATCH)
      set_target_properties(${t} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${SONVARI_TEST_UNITY_BATCH})
      set(unity TRUE)
    endif()
    # A unity file includes the sources, and g++ then reports a class from an
    # anonymous namespace used by another class as it would one in a header.
    if(unity AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${t} PRIVATE -Wno-subobject-linkage)
    endif()
    if(tests AND SONVARI_TEST_CODE_FLAGS)
      target_compile_options(${t} PRIVATE ${SONVARI_TEST_CODE_FLAGS})
    endif()
    if(SONVARI_PCH AND count GREATER_EQUAL 4)
      if(tests)
        target_precompile_headers(${t} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/tests.h)
      else()
        target_precompile_headers(${t} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/common.h)
      endif()
    endif()
  endforeach()
endfunction()
