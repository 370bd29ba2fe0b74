#pragma once

// A statement may cap the threads its scans of Parquet source files run
// on, by setting this variable on its own connection (an integer, at least
// 1) before it is planned: a lookup of a few rows by key reads a few row
// groups, and each thread that joins the scan opens the file and readies a
// reader first. Clients cannot set it (the gate refuses SET); other
// statements, on other connections, keep the engine's threads.

namespace tavro::db {

inline constexpr const char* kSourceScanThreadsVariable = "tavro_source_scan_threads";

}  // namespace tavro::db
