#pragma once
// The office routines the presentation writer builds on: XML escaping,
// colours, core properties and the package writer.

#include "tools/office/office_common.hpp"
#include "tools/office/package.hpp"
