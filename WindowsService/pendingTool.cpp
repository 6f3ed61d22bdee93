// Placeholder until the administrator's commands land; removed with them.
#include <stdio.h>
#include "serviceCommands.h"
#include "serviceInstall.h"
#include "settingCommands.h"

static int notBuilt(const char* what) { printf("%s is not built yet\n", what); return 1; }
int installService() { return notBuilt("-install"); }
int startServiceAndWait() { return notBuilt("-start"); }
int stopService() { return notBuilt("-stop"); }
int removeService() { return notBuilt("-remove"); }
int printServiceStatus() { return notBuilt("-status"); }
int setStartTimeout(const char*) { return notBuilt("-starttimeout"); }
int setStopTimeout(const char*) { return notBuilt("-stoptimeout"); }
int setLogFileSize(const char*) { return notBuilt("-logfilesize"); }
int setRotationLimit(const char*) { return notBuilt("-logfileRotationLimit"); }
