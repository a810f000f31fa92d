// PLACEHOLDER: replaced by the real implementation.
#include "daemon/log.h"
#include <stdio.h>
#include <stdlib.h>
void log_msg(const char*, ...) {}
void die(const char*, ...) { exit(1); }
void print_usage() { exit(2); }
char* read_whole_file(const char*, size_t, size_t*, struct stat*, char*) { return nullptr; }
