# The gateway's layers. Each layer is an object library compiled against an
# include view of its own: a folder of links to the source folders it may
# include (its own, host/, common/ and the layers below it that it names,
# with what those see in turn). An include that
# points upwards, or sideways to a layer not listed, therefore fails to
# compile. docs/ARCHITECTURE.md draws the same table.
#
# qvmpi_layer(name DIRS dir... [USES layer...])
#   DIRS are the source folders of the layer, relative to the project; USES
#   the layers it builds on, lowest first. The layer's sources are added with
#   target_sources(qvmpi_<name> ...) in the folders' own CMakeLists.

set(QVMPI_LAYERS "")
set(QVMPI_LAYER_NAMES "")

function(qvmpi_layer name)
  cmake_parse_arguments(ARG "" "" "DIRS;USES" ${ARGN})
  set(view ${PROJECT_BINARY_DIR}/layer-includes/${name})
  file(REMOVE_RECURSE ${view})
  set(visible host common ${ARG_DIRS})
  set(below "")
  foreach(used IN LISTS ARG_USES)
    if(NOT TARGET qvmpi_${used})
      message(FATAL_ERROR "layer ${name} uses ${used}, which is not defined below it")
    endif()
    # A lower layer's headers include its own lower layers, so what it sees
    # is visible here too.
    get_target_property(used_visible qvmpi_${used} QVMPI_LAYER_VISIBLE)
    list(APPEND visible ${used_visible})
    get_target_property(used_below qvmpi_${used} QVMPI_LAYER_BELOW)
    list(APPEND below ${used} ${used_below})
  endforeach()
  list(REMOVE_DUPLICATES visible)
  list(REMOVE_DUPLICATES below)
  foreach(dir IN LISTS visible)
    get_filename_component(parent ${view}/${dir} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${dir} ${view}/${dir} SYMBOLIC)
  endforeach()

  add_library(qvmpi_${name} OBJECT)
  # BELOW: every layer this one builds on, directly or through another; the
  # layer symbol check (tests/layers) allows calls into these alone.
  set_target_properties(qvmpi_${name} PROPERTIES QVMPI_LAYER_VISIBLE "${visible}" QVMPI_LAYER_BELOW "${below}")
  target_include_directories(qvmpi_${name} PRIVATE ${view} ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(qvmpi_${name} PRIVATE qvmpi_warnings PUBLIC qvmpi_mpi_headers)
  foreach(used IN LISTS ARG_USES)
    target_link_libraries(qvmpi_${name} PUBLIC qvmpi_${used})
  endforeach()
  set(QVMPI_LAYERS ${QVMPI_LAYERS} qvmpi_${name} PARENT_SCOPE)
  set(QVMPI_LAYER_NAMES ${QVMPI_LAYER_NAMES} ${name} PARENT_SCOPE)
endfunction()
