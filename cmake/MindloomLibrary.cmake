# mindloom_include_root(<target>)
# Gives <target> an include root that holds only its own folder, so that
# `#include "platform/sqlite/Statement.h"` compiles exactly where mindloom_platform_sqlite is
# linked: a folder reaches the headers of what it links and of nothing else. The root is a
# folder in the build tree with one link, <root>/<folder path> -> the source folder.
function(mindloom_include_root target)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(root ${PROJECT_BINARY_DIR}/include/${target})
  get_filename_component(parent ${root}/${folder} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${folder} SYMBOLIC)
  get_target_property(type ${target} TYPE)
  # Checked against their includes at the end of the configuration (cmake/CheckLinks.cmake).
  set_property(GLOBAL APPEND PROPERTY _MINDLOOM_ROOTED_TARGETS ${target})
  if(NOT type STREQUAL "EXECUTABLE")
    set_property(GLOBAL APPEND PROPERTY _MINDLOOM_ROOTED_LIBRARIES ${target})
  endif()
  if(type STREQUAL "EXECUTABLE")
    target_include_directories(${target} PRIVATE ${root})
  elseif(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()
