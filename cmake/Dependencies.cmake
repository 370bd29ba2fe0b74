# Third-party libraries. Everything here is installed by scripts/setup.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(tomlplusplus REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(PostgreSQL REQUIRED)
# MySQL sources: MariaDB Connector/C.
pkg_check_modules(MARIADB REQUIRED IMPORTED_TARGET libmariadb)
find_package(CURL REQUIRED)
find_package(pugixml REQUIRED)
find_package(zstd REQUIRED)
find_package(LibLZMA REQUIRED)
find_package(ZLIB REQUIRED)
# Image decoders: libpng, libjpeg-turbo (its libjpeg API) and libtiff.
find_package(PNG REQUIRED)
find_package(JPEG REQUIRED)
find_package(TIFF REQUIRED)
# Audio decoder: libsndfile (WAV, FLAC, Ogg Vorbis, MP3 through libmpg123).
pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)
# Tokenizers: PCRE2 for split patterns, utf8proc for Unicode normalization.
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
find_package(GTest REQUIRED)
find_package(Protobuf REQUIRED)
find_package(gRPC CONFIG REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG)
find_program(FLATC flatc REQUIRED)
find_program(NODE node REQUIRED)

# DuckDB: prebuilt libduckdb.so and the header tree of the same source commit,
# both unpacked by scripts/setup under .deps/.
set(TAVRO_DEPS_DIR ${CMAKE_SOURCE_DIR}/.deps)
set(DUCKDB_LIB ${TAVRO_DEPS_DIR}/duckdb-lib/libduckdb.so)
set(DUCKDB_SRC ${TAVRO_DEPS_DIR}/duckdb-src)
if(NOT EXISTS ${DUCKDB_LIB} OR NOT EXISTS ${DUCKDB_SRC}/src/include/duckdb.hpp)
  message(FATAL_ERROR "DuckDB is missing under ${TAVRO_DEPS_DIR}: run scripts/setup")
endif()
file(STRINGS ${DUCKDB_SRC}/src/function/table/version/pragma_version.cpp _duckdb_id_line
     REGEX "#define DUCKDB_SOURCE_ID \"[0-9a-f]+\"")
string(REGEX REPLACE ".*\"([0-9a-f]+)\".*" "\\1" DUCKDB_HEADER_SOURCE_ID "${_duckdb_id_line}")
if(NOT DUCKDB_HEADER_SOURCE_ID)
  message(FATAL_ERROR "cannot read DUCKDB_SOURCE_ID from the DuckDB header tree")
endif()
add_library(duckdb_shared SHARED IMPORTED GLOBAL)
set_target_properties(duckdb_shared PROPERTIES
  IMPORTED_LOCATION ${DUCKDB_LIB}
  IMPORTED_NO_SONAME ON)
# SYSTEM: DuckDB's headers are not ours to warn about.
target_include_directories(duckdb_shared SYSTEM INTERFACE
  ${DUCKDB_SRC}/src/include
  ${DUCKDB_SRC}/extension/parquet/include
  ${DUCKDB_SRC}/third_party/parquet
  ${DUCKDB_SRC}/third_party/thrift
  ${DUCKDB_SRC}/third_party/fastpforlib)
target_compile_definitions(duckdb_shared INTERFACE
  TAVRO_DUCKDB_SOURCE_ID="${DUCKDB_HEADER_SOURCE_ID}")

# Full-text analysis: ICU's character properties and case mapping, and the
# Snowball stemmers of libstemmer (which ships no CMake or pkg-config file).
find_package(ICU REQUIRED COMPONENTS uc data)
find_path(STEMMER_INCLUDE_DIR libstemmer.h REQUIRED)
find_library(STEMMER_LIBRARY stemmer REQUIRED)
add_library(stemmer UNKNOWN IMPORTED GLOBAL)
set_target_properties(stemmer PROPERTIES
  IMPORTED_LOCATION ${STEMMER_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${STEMMER_INCLUDE_DIR})

# Tensors and autograd: Debian's CPU build of libtorch. An upstream CUDA build
# given by CMAKE_PREFIX_PATH is found the same way. Its imported targets keep
# its headers SYSTEM includes.
find_package(Torch REQUIRED)
