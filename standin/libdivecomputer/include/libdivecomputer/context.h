/* Library context: log level and log function. */
#ifndef DC_CONTEXT_H
#define DC_CONTEXT_H

#include "common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Declares the library context and its logging settings: a context comes from dc_context_new, can
   be given a log level and a log function, and is released with dc_context_free. */
typedef struct dc_context_t dc_context_t;

/* Levels rise in verbosity from NONE (0) to ALL (5). */
typedef enum dc_loglevel_t {
    DC_LOGLEVEL_NONE = 0,
    DC_LOGLEVEL_ERROR = 1,
    DC_LOGLEVEL_WARNING = 2,
    DC_LOGLEVEL_INFO = 3,
    DC_LOGLEVEL_DEBUG = 4,
    DC_LOGLEVEL_ALL = 5
} dc_loglevel_t;

/* The userdata given to dc_context_set_logfunc comes back as the last argument of every call. */
typedef void (*dc_logfunc_t)(dc_context_t* context, dc_loglevel_t loglevel, const char* file,
                             unsigned int line, const char* function, const char* message,
                             void* userdata);

dc_status_t dc_context_new(dc_context_t** context);
dc_status_t dc_context_free(dc_context_t* context);
dc_status_t dc_context_set_loglevel(dc_context_t* context, dc_loglevel_t loglevel);
dc_status_t dc_context_set_logfunc(dc_context_t* context, dc_logfunc_t logfunc, void* userdata);

#ifdef __cplusplus
}
#endif
#endif /* DC_CONTEXT_H */
