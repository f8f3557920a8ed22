#pragma once
// The section checks. Each validates its section of the record past the
// ranges its numbers declare (CheckSection holds them to those first), may
// normalise texts in it, and returns the first failing check's error.
#include "conf/config.h"

namespace velk::conf {

Error checkNetwork(Config& c);
Error checkGeneral(Config& c);
Error checkMemoryManagement(Config& c);
Error checkSecurity(Config& c);
Error checkSnapShotting(Config& c);
Error checkAppendOnlyMode(Config& c);
Error checkAdvanced(Config& c);
Error checkEventNotify(Config& c);
Error checkReplication(Config& c);
Error checkLazyFree(Config& c);
Error checkCluster(Config& c);
Error checkProxy(Config& c);
Error checkPrometheus(Config& c);
Error checkIpTable(Config& c);
Error checkSSL(Config& c);

// A setting naming a file by path (relative to the working directory): the
// last part must be a file name, and what the path names a regular file or
// nothing yet; an error naming `setting` otherwise.
Error CheckFilePath(const char* setting, const std::string& path);

// Error `e` refusing the setting `field` of section `sec`, told what that
// setting takes: for an error value that several settings share.
Error refused(const Error& e, Sec sec, std::string_view field);

struct Conf;
// Every file the server writes is its own: no two settings, nor a setting
// and the configuration file at `confPath` (empty: none), name one file,
// and none is, or lies in, this server's append-only directory or a set
// another process holds (util::HeldSetOf): at start, and for each file
// whose setting a change points elsewhere.
Error CheckDistinctFiles(const Conf& f, const std::string& confPath);
// A file written by `setting`'s name (a sentinel's log, a file about to be
// replaced) outside every held append-only set; an error naming the set.
Error CheckNotInASet(const char* setting, const std::string& path);

}  // namespace velk::conf
