#pragma once
// -starttimeout, -stoptimeout, -logfilesize and -logfileRotationLimit.

int setStartTimeout(const char* text);
int setStopTimeout(const char* text);
int setLogFileSize(const char* text);
int setRotationLimit(const char* text);
