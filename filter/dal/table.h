// SHIM (not committed): stands for main's table.h until the store restructuring lands.
#pragma once
#include "filter/dal/dal.h"
