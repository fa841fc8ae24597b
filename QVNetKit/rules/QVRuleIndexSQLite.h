#pragma once
// SQLite steps shared by the domain-set and rule-set indexes. Internal: only
// the index implementation files include it, so sqlite3.h stays out of every
// other translation unit.

#include <sqlite3.h>

#include <functional>
#include <memory>
#include <string>

#include "QVRuleIndexKeyFilter.h"

namespace qv::detail {

// Opens `path` with a private page cache; the connection is used by one
// serial queue (or one builder thread) at a time. nullptr on failure, with
// SQLite's message in `error` when asked.
sqlite3* ruleIndexOpen(const std::string& path, bool readWrite, std::string* error);
void ruleIndexClose(sqlite3*& db);
// SQLite's message of the connection, "(null)" without one.
std::string ruleIndexErrorMessage(sqlite3* db);
bool ruleIndexExec(sqlite3* db, const char* sql);
sqlite3_stmt* ruleIndexPrepare(sqlite3* db, const char* sql);

// The key filter of an index file, read on a connection of its own: `count`
// answers the number of keys, `keys` answers rows of (tag, key). nullptr when
// the file cannot be read, or when `wanted` stops answering true (it is asked
// now and then while the rows are read).
std::shared_ptr<const RuleIndexKeyFilter> ruleIndexBuildKeyFilter(
    const std::string& path, const char* count, const char* keys,
    const std::function<bool()>& wanted);

}  // namespace qv::detail
