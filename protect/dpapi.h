// The data protection calls the commands make. On Windows these are the
// platform's own (crypt32 and kernel32). Elsewhere they are our own service,
// declared here with the platform's names and shapes so that the command
// code is the same on both.
#pragma once

#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
// <windows.h> first: the other two use its types and macros.
#include <windows.h>

#include <dpapi.h>
#include <wincrypt.h>

#else

#include <cstdint>

using BOOL = int;
using BYTE = uint8_t;
using DWORD = uint32_t;
using PVOID = void*;
using HLOCAL = void*;
using HWND = void*;
using LPCWSTR = const wchar_t*;
using LPWSTR = wchar_t*;

struct CRYPT_INTEGER_BLOB {
    DWORD cbData;
    BYTE* pbData;
};
using DATA_BLOB = CRYPT_INTEGER_BLOB;

struct CRYPTPROTECT_PROMPTSTRUCT {
    DWORD cbSize;
    DWORD dwPromptFlags;
    HWND hwndApp;
    LPCWSTR szPrompt;
};

// Error codes, in the platform's numbering so that scripts read the same
// codes everywhere.
inline constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_INVALID_DATA = 13;
inline constexpr DWORD ERROR_WRITE_FAULT = 29;
inline constexpr DWORD ERROR_READ_FAULT = 30;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_DISK_FULL = 112;
// Windows gives it for a command line longer than it takes; here, for a
// blob whose Base64 text no command line could carry back.
inline constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr DWORD NTE_BAD_DATA = 0x80090005U;
inline constexpr DWORD NTE_BAD_KEY_STATE = 0x8009000BU;

// Binds pDataIn to the calling account's master key. On success pDataOut
// holds the protected blob in a buffer to release with LocalFree. Every
// parameter other than the two blobs must be null or zero.
BOOL CryptProtectData(DATA_BLOB* pDataIn, LPCWSTR szDataDescr, DATA_BLOB* pOptionalEntropy,
                      PVOID pvReserved, CRYPTPROTECT_PROMPTSTRUCT* pPromptStruct, DWORD dwFlags,
                      DATA_BLOB* pDataOut);

// Opens a blob made by CryptProtectData for the same account. On success
// pDataOut holds the original bytes in a buffer to release with LocalFree.
BOOL CryptUnprotectData(DATA_BLOB* pDataIn, LPWSTR* ppszDataDescr, DATA_BLOB* pOptionalEntropy,
                        PVOID pvReserved, CRYPTPROTECT_PROMPTSTRUCT* pPromptStruct, DWORD dwFlags,
                        DATA_BLOB* pDataOut);

// Wipes and releases a buffer the service returned. Answers null on success.
HLOCAL LocalFree(HLOCAL hMem);

// The code of the last failure on this thread.
DWORD GetLastError();

#endif
