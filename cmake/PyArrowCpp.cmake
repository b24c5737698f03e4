# The Arrow C++ library that the pyarrow wheel ships: headers from pyarrow.get_include(), the
# versioned libarrow.so.NNNN from pyarrow.get_library_dirs(). The wheel carries no unversioned
# libarrow.so and no CMake package, so the imported target is assembled here.
execute_process(
  COMMAND "${Python_EXECUTABLE}" -c
          "import pyarrow, sys; sys.stdout.write(pyarrow.get_include() + ';' + pyarrow.get_library_dirs()[0] + ';' + pyarrow.__version__)"
  OUTPUT_VARIABLE _pyarrow_info
  RESULT_VARIABLE _pyarrow_status)
if(NOT _pyarrow_status EQUAL 0)
  message(FATAL_ERROR "pyarrow must be importable by ${Python_EXECUTABLE} to build quorix")
endif()
list(GET _pyarrow_info 0 PYARROW_INCLUDE_DIR)
list(GET _pyarrow_info 1 PYARROW_LIBRARY_DIR)
list(GET _pyarrow_info 2 PYARROW_VERSION)

file(GLOB _libarrow "${PYARROW_LIBRARY_DIR}/libarrow.so.[0-9]*")
list(FILTER _libarrow EXCLUDE REGEX "libarrow\\.so\\.[0-9]+\\.")
list(LENGTH _libarrow _libarrow_count)
if(NOT _libarrow_count EQUAL 1)
  message(FATAL_ERROR "expected one versioned libarrow in ${PYARROW_LIBRARY_DIR}, found: ${_libarrow}")
endif()

# The wheel is built with the C++11 string ABI; a mismatch compiles and links but corrupts every
# std::string that crosses into libarrow, so refuse to build rather than guess.
execute_process(COMMAND nm -DC "${_libarrow}" OUTPUT_VARIABLE _libarrow_symbols ERROR_QUIET)
string(FIND "${_libarrow_symbols}" "std::__cxx11::basic_string" _cxx11_abi)
if(_cxx11_abi EQUAL -1)
  set(PYARROW_CXX11_ABI 0)
else()
  set(PYARROW_CXX11_ABI 1)
endif()

add_library(pyarrow_cpp SHARED IMPORTED GLOBAL)
set_target_properties(pyarrow_cpp PROPERTIES
  IMPORTED_LOCATION "${_libarrow}"
  INTERFACE_INCLUDE_DIRECTORIES "${PYARROW_INCLUDE_DIR}"
  INTERFACE_COMPILE_DEFINITIONS "_GLIBCXX_USE_CXX11_ABI=${PYARROW_CXX11_ABI}")
message(STATUS "Arrow C++ from pyarrow ${PYARROW_VERSION}: ${_libarrow} (C++11 ABI: ${PYARROW_CXX11_ABI})")
