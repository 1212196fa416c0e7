/* Everything a module needs: include this one header. */
#ifndef OSTREL_OSTREL_H
#define OSTREL_OSTREL_H

#include "base.h"
#include "pool.h"
#include "tables.h"
#include "records.h"
#include "config.h"
#include "log.h"
#include "lock.h"
#include "util.h"
#include "http.h"
#include "tls.h"

#endif
