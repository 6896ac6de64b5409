#pragma once
// The version record of a program or library: the text that TVersionInfo reads back from the
// file's ELF section ".cvversion". Use CORVANE_VERSION_RECORD once in one source file of each
// program or shared library (never in a static library: the linker would join the records,
// and a second record in one target fails to link on the shared symbol name).
//
//   CORVANE_VERSION_RECORD("Pressline", "1.0.0.0", "Pressline", "Corvane",
//                          "Copyright (C) Corvane", "pressline", "Corvane Production Suite",
//                          "1.0.0.0");
//
// The record is key=value lines ending with '\n', the whole zero-terminated.

#if defined(__has_attribute)
#if __has_attribute(retain)
#define CORVANE_VERSION_RECORD_RETAIN __attribute__((retain))
#endif
#endif
#ifndef CORVANE_VERSION_RECORD_RETAIN
#define CORVANE_VERSION_RECORD_RETAIN
#endif

#define CORVANE_VERSION_RECORD(fileDescription, fileVersion, internalName, companyName,      \
                               legalCopyright, originalFilename, productName, productVersion) \
    extern "C" __attribute__((section(".cvversion"), used, visibility("hidden"),             \
                              aligned(1))) CORVANE_VERSION_RECORD_RETAIN const char          \
        corvane_version_record[] = "FileDescription=" fileDescription "\n"                    \
                                   "FileVersion=" fileVersion "\n"                            \
                                   "InternalName=" internalName "\n"                          \
                                   "CompanyName=" companyName "\n"                            \
                                   "LegalCopyright=" legalCopyright "\n"                      \
                                   "OriginalFilename=" originalFilename "\n"                  \
                                   "ProductName=" productName "\n"                            \
                                   "ProductVersion=" productVersion "\n"
