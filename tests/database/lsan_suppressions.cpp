// libpqxx 6.4 loses the libpq result of a statement whose connection breaks
// while the statement runs (about 2 KB per broken connection). The reconnect
// tests break connections on purpose; this keeps the leak checker from
// reporting that library leak. Our code never calls libpq itself.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:PQmakeEmptyPGresult\n"; }
