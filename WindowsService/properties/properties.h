#pragma once
// The property library: tables and their request record, the properties
// text reader, and {name} template expansion.

#include "propertiesReader.h"
#include "propertyTable.h"
#include "templateExpansion.h"
