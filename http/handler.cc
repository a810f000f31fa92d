// PLACEHOLDER: replaced by the real implementation.
#include "http/handler.h"
