#pragma once

/*
 * The binary interface between the server and an authenticator plug-in: a separately built
 * shared library that the server loads once at start-up ("Zandrel.authenticator.path") and
 * that decides every login. Plain C, so that a plug-in may be written in C or C++.
 *
 * The plug-in exports four functions under their decorated names (an underscore, the name,
 * "@" and the byte count of the arguments on a 32-bit stack). The server calls them in this
 * order: CreateAuthenticator once at start-up (main thread); Authenticate for every login and,
 * after each accepted one, ReleaseStrings (network thread); DestroyAuthenticator once at
 * shutdown (main thread), the last call with the handle. The two threads never call the
 * plug-in at the same time.
 *
 * Calling convention: ZANDREL_PLUGIN_CALL, the standard call convention where the platform has
 * one (32-bit x86) and the platform's only convention elsewhere. Every export and both
 * callbacks use it.
 *
 * Export names on ELF platforms: linkers read a symbol name "name@N" as the symbol "name" of
 * version "N", so a plug-in carries the decorated names as exactly that. Define
 * ZANDREL_AUTHENTICATOR_PLUGIN before including this header in the source that defines the
 * four functions declared at its end, and link with the version script beside this header:
 *     g++ -shared -fPIC -fuse-ld=gold -Wl,--version-script=session/PlugInExports.map ...
 * (gold, as it reads version names that are numbers). `nm -D` then lists
 * "_CreateAuthenticator@12" and its three siblings. Where symbol names may hold "@", the server
 * finds the names as they stand.
 */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__i386__) || defined(_M_IX86)
#if defined(_MSC_VER)
#define ZANDREL_PLUGIN_CALL __stdcall
#else
#define ZANDREL_PLUGIN_CALL __attribute__((stdcall))
#endif
#else
#define ZANDREL_PLUGIN_CALL
#endif

/* One byte: 0 is false, any other value is true. */
typedef unsigned char ZandrelPlugInBool;

/*
 * Reads the configuration value "Zandrel.authenticator.Data." followed by key. Copies it with
 * its NUL into buffer when it fits; otherwise copies size - 1 bytes and a NUL. Copies nothing
 * when buffer is null or size is 0 or less. Returns the value's full length in bytes without
 * the NUL (so a result not less than size means truncation), or -1 when the key is not
 * configured or cannot be read. context is the value that CreateAuthenticator received.
 */
typedef int32_t (ZANDREL_PLUGIN_CALL *ZandrelConfigCallback)(void* context, const char* key,
                                                        char* buffer, int32_t size);

/*
 * Writes message to the server's log, unchanged. level: 0 trace, 1 debug, 2 information,
 * 3 notice, 4 warning, 5 error, 6 critical, 7 fatal; a level below 0 counts as trace, above
 * 7 as fatal.
 */
typedef void (ZANDREL_PLUGIN_CALL *ZandrelLogCallback)(void* context, int32_t level,
                                                      const char* message);

/*
 * "_CreateAuthenticator@12": starts the plug-in. context identifies the server's side in
 * both callbacks, which may be called from now until DestroyAuthenticator has returned.
 * Returns the plug-in's own handle, or null when it cannot start (the server then stops).
 */
typedef void* (ZANDREL_PLUGIN_CALL *ZandrelCreateAuthenticatorFunction)(
    void* context, ZandrelConfigCallback configCallback, ZandrelLogCallback logCallback);

/* "_DestroyAuthenticator@4": the last call with the handle. */
typedef void (ZANDREL_PLUGIN_CALL *ZandrelDestroyAuthenticatorFunction)(void* handle);

/*
 * "_Authenticate@28": decides one login. *accepted arrives as 0. To accept, set it to a
 * non-zero value and point *userName (the name shown to others) and *avatarUrl at NUL-terminated
 * strings, which must stay valid until they are passed to ReleaseStrings. After a refusal the
 * server neither reads nor releases them. The result is not used.
 */
typedef int32_t (ZANDREL_PLUGIN_CALL *ZandrelAuthenticateFunction)(
    void* handle, const char* user, const char* password, const char* loginData,
    ZandrelPlugInBool* accepted, const char** userName, const char** avatarUrl);

/* "_ReleaseStrings@12": called once after every accepted login, with the two strings it gave. */
typedef void (ZANDREL_PLUGIN_CALL *ZandrelReleaseStringsFunction)(void* handle,
                                                                const char* userName,
                                                                const char* avatarUrl);

#define ZANDREL_CREATE_AUTHENTICATOR_EXPORT "_CreateAuthenticator@12"
#define ZANDREL_DESTROY_AUTHENTICATOR_EXPORT "_DestroyAuthenticator@4"
#define ZANDREL_AUTHENTICATE_EXPORT "_Authenticate@28"
#define ZANDREL_RELEASE_STRINGS_EXPORT "_ReleaseStrings@12"

#ifdef ZANDREL_AUTHENTICATOR_PLUGIN
/* Declarations for the plug-in's side: define these four functions. */
#if defined(_WIN32)
#define ZANDREL_PLUGIN_VISIBLE __declspec(dllexport)
#elif defined(__GNUC__)
#define ZANDREL_PLUGIN_VISIBLE __attribute__((visibility("default")))
#else
#define ZANDREL_PLUGIN_VISIBLE
#endif

ZANDREL_PLUGIN_VISIBLE void* ZANDREL_PLUGIN_CALL CreateAuthenticator(
    void* context, ZandrelConfigCallback configCallback, ZandrelLogCallback logCallback);
ZANDREL_PLUGIN_VISIBLE void ZANDREL_PLUGIN_CALL DestroyAuthenticator(void* handle);
ZANDREL_PLUGIN_VISIBLE int32_t ZANDREL_PLUGIN_CALL Authenticate(
    void* handle, const char* user, const char* password, const char* loginData,
    ZandrelPlugInBool* accepted, const char** userName, const char** avatarUrl);
ZANDREL_PLUGIN_VISIBLE void ZANDREL_PLUGIN_CALL ReleaseStrings(void* handle,
                                                               const char* userName,
                                                               const char* avatarUrl);

#if defined(__ELF__)
/* Each function under its decorated name; PlugInExports.map keeps the plain names local. A
   name that the source does not define is skipped. */
__asm__(".symver CreateAuthenticator, " ZANDREL_CREATE_AUTHENTICATOR_EXPORT);
__asm__(".symver DestroyAuthenticator, " ZANDREL_DESTROY_AUTHENTICATOR_EXPORT);
__asm__(".symver Authenticate, " ZANDREL_AUTHENTICATE_EXPORT);
__asm__(".symver ReleaseStrings, " ZANDREL_RELEASE_STRINGS_EXPORT);
#endif
#endif

#ifdef __cplusplus
}
#endif
