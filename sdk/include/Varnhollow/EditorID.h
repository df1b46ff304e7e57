/* SPDX-License-Identifier: MIT */
/* Editor IDs from Varnhollow, for other SFSE plugins. C11 and later, C++14 and later.
 * Copyright (c) 2026 Ostrelin. Varnhollow SDK; see README.md and LICENSE beside it.
 *
 * Starfield throws away the editor ID (the text name, such as "Cutter") of the forms of
 * many classes once it has loaded them. Varnhollow keeps them: with its setting
 * bCacheEditorIDs on (the default), it records the editor ID of every form of 117 form
 * classes as the game loads it, and answers through three exported functions:
 *
 *   GetFormEditorID(formID)       the editor ID of a FormID, or "" (never null)
 *   GetFormIDByEditorID(text)     the FormID whose editor ID is `text`, or 0
 *   GetEditorIDCacheInfo(&info)   whether the cache is on, how many FormIDs it holds,
 *                                 and Varnhollow's file version
 *
 * Your plugin needs no import library and no link-time tie to Varnhollow: the header's
 * inline functions find the exports at run time in the loaded Varnhollow.dll, once, and
 * answer "", 0 or false when Varnhollow is not loaded or is older than the export (see
 * "since" below). The same three calls in both languages:
 *
 *   C     VarnhollowGetFormEditorID, VarnhollowGetFormIDByEditorID,
 *         VarnhollowGetEditorIDCacheInfo
 *   C++   the same, and Varnhollow::GetFormEditorID, Varnhollow::GetFormIDByEditorID,
 *         Varnhollow::GetEditorIDCacheInfo
 *
 *     #include <Varnhollow/EditorID.h>
 *
 *     const char* name = VarnhollowGetFormEditorID(form->formID);      // "" if unknown
 *     uint32_t id = VarnhollowGetFormIDByEditorID("Cutter");            // 0 if unknown
 *
 * In C++ a program (each DLL) finds each export once; in C, each source file that calls
 * them does. A miss is asked again at the next call, in case Varnhollow loads later.
 *
 * The answers:
 * - GetFormEditorID: never null. An editor ID, or "" when Varnhollow has none for that
 *   FormID: the form was never given one, its class is not one Varnhollow hooks, its
 *   FormID is a run-time one (0xFF000000 to 0xFFFFFFFE) or the cache is off. The text
 *   stays valid, unchanged, for as long as Varnhollow is loaded (SFSE never unloads
 *   plugins, so until the game exits): cached entries are never dropped or replaced, and
 *   the characters are the game's own pooled string. The first editor ID a FormID was
 *   given is the one it keeps. Do not free or write through the pointer.
 *   Since Varnhollow 2.0.2.
 * - GetFormIDByEditorID: ASCII letter case is ignored, as the game's editor IDs are
 *   compared. When two FormIDs carry one editor ID, the first stored answers. A null or
 *   empty text, a text longer than 512 characters (no more than that is read) or a text
 *   no cached form carries gives 0. A form's editor ID stays the same when load-order
 *   tools compact plugins and change their FormIDs.
 *   Since Varnhollow 2.0.2.
 * - GetEditorIDCacheInfo: set `size` to sizeof(VarnhollowCacheInfo) first. Varnhollow
 *   fills the fields that lie within `size` bytes and never writes `size` itself; later
 *   versions only add fields at the end, so a struct from an older header gets the
 *   fields it knows. False, writing nothing, for a null pointer or a size below 4.
 *   Since Varnhollow 2.0.2.
 *
 * Stable: the export names and signatures never change, and VarnhollowCacheInfo only
 * grows at its end. A later Varnhollow may add exports; a header that knows them says
 * since which version, and answers "", 0 or false for them on an older Varnhollow.
 *
 * When to call: from any thread, at any time; the lookups never wait. Forms get their
 * editor IDs while the game loads its data files, so ask after SFSE's post-load message,
 * preferably once the data has loaded.
 *
 * Windows declarations: the header includes no Windows header. It calls two kernel32
 * functions, GetModuleHandleW and GetProcAddress. When <windows.h> (or <winbase.h>,
 * <libloaderapi.h>) came first, it uses the declarations found there; otherwise it
 * declares the two itself exactly as <windows.h> does (STRICT handles, or plain void*
 * under NO_STRICT), so <windows.h> may still follow. A code base that declares them its
 * own way defines VARNHOLLOW_EDITORID_NO_WIN32_DECLARATIONS and declares them before this
 * header, with any pointer types. The header brings in neither the rest of the Windows
 * API nor the SDK's min and max macros, which would break std::min and std::max. Its C++
 * part needs no C++ library header (it includes <cstdint> where there is one, and
 * <atomic> under MSVC's own compiler).
 */
#ifndef VARNHOLLOW_EDITORID_H
#define VARNHOLLOW_EDITORID_H

/* The Varnhollow release this header came with: it knows every export up to that
   release. VARNHOLLOW_SDK_VERSION is major * 10000 + minor * 100 + patch, for #if. */
#define VARNHOLLOW_SDK_VERSION_MAJOR 2
#define VARNHOLLOW_SDK_VERSION_MINOR 0
#define VARNHOLLOW_SDK_VERSION_PATCH 2
#define VARNHOLLOW_SDK_VERSION 20002

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

/* The names of Varnhollow.dll's exports. */
#define VARNHOLLOW_GET_FORM_EDITOR_ID_NAME "GetFormEditorID"            /* since 2.0.2 */
#define VARNHOLLOW_GET_FORM_ID_BY_EDITOR_ID_NAME "GetFormIDByEditorID"  /* since 2.0.2 */
#define VARNHOLLOW_GET_EDITOR_ID_CACHE_INFO_NAME "GetEditorIDCacheInfo" /* since 2.0.2 */

/* What GetEditorIDCacheInfo fills: 24 bytes in this version. */
typedef struct VarnhollowCacheInfo
{
	uint32_t size;       /* set by the caller: sizeof(VarnhollowCacheInfo) */
	uint32_t enabled;    /* 1 when the cache is on (its hooks are in place), else 0 */
	uint64_t count;      /* the FormIDs cached so far */
	uint16_t version[4]; /* Varnhollow's file version, such as 2, 0, 2, 0 */
} VarnhollowCacheInfo;

/* Pointers to the three exports. */
typedef const char* (*VarnhollowGetFormEditorIDPointer)(uint32_t formID);
typedef uint32_t (*VarnhollowGetFormIDByEditorIDPointer)(const char* editorID);
typedef bool (*VarnhollowGetEditorIDCacheInfoPointer)(VarnhollowCacheInfo* info);

/* GetModuleHandleW and GetProcAddress: <windows.h>'s if it came first, the code base's
   own under VARNHOLLOW_EDITORID_NO_WIN32_DECLARATIONS, else declared here as <windows.h>
   declares them, so that it can come later. */
#if defined(_WINDOWS_) || defined(_WINBASE_) || defined(_APISETLIBLOADER_) || defined(_LIBLOADERAPI_H_)
typedef FARPROC VarnhollowWin32Proc;
# define VARNHOLLOW_EDITORID_HAS_PROC_TYPE 1
#elif !defined(VARNHOLLOW_EDITORID_NO_WIN32_DECLARATIONS)
# if defined(NO_STRICT) && !defined(STRICT)
typedef void* VarnhollowWin32Module;
# else
struct HINSTANCE__;
typedef struct HINSTANCE__* VarnhollowWin32Module;
# endif
typedef long long(__stdcall* VarnhollowWin32Proc)(void);
# define VARNHOLLOW_EDITORID_HAS_PROC_TYPE 1
# ifdef __cplusplus
extern "C"
{
# endif
	__declspec(dllimport) VarnhollowWin32Module __stdcall GetModuleHandleW(const wchar_t* lpModuleName);
	__declspec(dllimport) VarnhollowWin32Proc __stdcall GetProcAddress(VarnhollowWin32Module hModule, const char* lpProcName);
# ifdef __cplusplus
}
# endif
#endif

#ifdef __cplusplus
/* GCC and clang (MinGW, clang-cl) keep the found exports with their atomic builtins,
   MSVC's own compiler with std::atomic. <cstdint> is included where there is one, for
   code that names std::uint32_t after this header. */
# if defined(_MSC_VER) && !defined(__clang__) && !defined(VARNHOLLOW_EDITORID_STD_ATOMIC)
#  define VARNHOLLOW_EDITORID_STD_ATOMIC 1
# endif
# ifdef VARNHOLLOW_EDITORID_STD_ATOMIC
#  include <atomic>
# endif
# if defined(__has_include)
#  if __has_include(<cstdint>)
#   include <cstdint>
#  endif
# else
#  include <cstdint>
# endif

static_assert(sizeof(VarnhollowCacheInfo) == 24, "VarnhollowCacheInfo is 24 bytes");

# define VARNHOLLOW_EDITORID_INLINE inline
# define VARNHOLLOW_EDITORID_NOEXCEPT noexcept
# define VARNHOLLOW_EDITORID_CAST(type, value) reinterpret_cast<type>(value)
#else
# define VARNHOLLOW_EDITORID_INLINE static inline
# define VARNHOLLOW_EDITORID_NOEXCEPT
# define VARNHOLLOW_EDITORID_CAST(type, value) ((type)(value))
#endif

/* Where a found export is kept: its address, 0 until found. A found export stays (SFSE
   never unloads plugins); every thread that finds it stores the same address. */
#if defined(__cplusplus) && defined(VARNHOLLOW_EDITORID_STD_ATOMIC)
typedef std::atomic<uintptr_t> VarnhollowFoundExport;
VARNHOLLOW_EDITORID_INLINE uintptr_t VarnhollowLoadFound(const VarnhollowFoundExport* found) VARNHOLLOW_EDITORID_NOEXCEPT
{
	return found->load(std::memory_order_acquire);
}
VARNHOLLOW_EDITORID_INLINE void VarnhollowStoreFound(VarnhollowFoundExport* found, uintptr_t address) VARNHOLLOW_EDITORID_NOEXCEPT
{
	found->store(address, std::memory_order_release);
}
#elif defined(__GNUC__) || defined(__clang__)
typedef uintptr_t VarnhollowFoundExport;
VARNHOLLOW_EDITORID_INLINE uintptr_t VarnhollowLoadFound(const VarnhollowFoundExport* found) VARNHOLLOW_EDITORID_NOEXCEPT
{
	return __atomic_load_n(found, __ATOMIC_ACQUIRE);
}
VARNHOLLOW_EDITORID_INLINE void VarnhollowStoreFound(VarnhollowFoundExport* found, uintptr_t address) VARNHOLLOW_EDITORID_NOEXCEPT
{
	__atomic_store_n(found, address, __ATOMIC_RELEASE);
}
#else
/* MSVC's own compiler in C: an aligned pointer-sized volatile access is atomic on x64,
   and acquires and releases under its default /volatile:ms. */
typedef volatile uintptr_t VarnhollowFoundExport;
VARNHOLLOW_EDITORID_INLINE uintptr_t VarnhollowLoadFound(const VarnhollowFoundExport* found)
{
	return *found;
}
VARNHOLLOW_EDITORID_INLINE void VarnhollowStoreFound(VarnhollowFoundExport* found, uintptr_t address)
{
	*found = address;
}
#endif

/* The address of the export `name` of the loaded Varnhollow.dll, or 0. The function
   pointer goes through an integer, a conversion both languages define for every pointer
   type, so no compiler warns of incompatible function types. */
#ifdef VARNHOLLOW_EDITORID_HAS_PROC_TYPE
VARNHOLLOW_EDITORID_INLINE uintptr_t VarnhollowAddressOf(VarnhollowWin32Proc proc) VARNHOLLOW_EDITORID_NOEXCEPT
{
	return VARNHOLLOW_EDITORID_CAST(uintptr_t, proc);
}
# define VARNHOLLOW_EDITORID_ADDRESS_OF(proc) VarnhollowAddressOf(proc)
#else
# define VARNHOLLOW_EDITORID_ADDRESS_OF(proc) VARNHOLLOW_EDITORID_CAST(uintptr_t, proc)
#endif

VARNHOLLOW_EDITORID_INLINE uintptr_t VarnhollowFindExport(const char* name) VARNHOLLOW_EDITORID_NOEXCEPT
{
#ifdef __cplusplus
	auto const module = ::GetModuleHandleW(L"Varnhollow.dll");
#else
	void* const module = GetModuleHandleW(L"Varnhollow.dll");
#endif
	return module ? VARNHOLLOW_EDITORID_ADDRESS_OF(GetProcAddress(module, name)) : 0;
}

VARNHOLLOW_EDITORID_INLINE uintptr_t VarnhollowFindOnce(
	VarnhollowFoundExport* found, const char* name) VARNHOLLOW_EDITORID_NOEXCEPT
{
	uintptr_t address = VarnhollowLoadFound(found);
	if (address == 0) {
		address = VarnhollowFindExport(name);
		if (address != 0) {
			VarnhollowStoreFound(found, address);
		}
	}
	return address;
}

/* Varnhollow's function, or null when Varnhollow.dll is not loaded. Since 2.0.2. */
VARNHOLLOW_EDITORID_INLINE VarnhollowGetFormEditorIDPointer VarnhollowFindGetFormEditorID(void) VARNHOLLOW_EDITORID_NOEXCEPT
{
	static VarnhollowFoundExport found;
	uintptr_t const address = VarnhollowFindOnce(&found, VARNHOLLOW_GET_FORM_EDITOR_ID_NAME);
	return VARNHOLLOW_EDITORID_CAST(VarnhollowGetFormEditorIDPointer, address);
}

/* Varnhollow's function, or null when Varnhollow.dll is not loaded or is older than it.
   Since 2.0.2. */
VARNHOLLOW_EDITORID_INLINE VarnhollowGetFormIDByEditorIDPointer VarnhollowFindGetFormIDByEditorID(
	void) VARNHOLLOW_EDITORID_NOEXCEPT
{
	static VarnhollowFoundExport found;
	uintptr_t const address = VarnhollowFindOnce(&found, VARNHOLLOW_GET_FORM_ID_BY_EDITOR_ID_NAME);
	return VARNHOLLOW_EDITORID_CAST(VarnhollowGetFormIDByEditorIDPointer, address);
}

/* Varnhollow's function, or null when Varnhollow.dll is not loaded or is older than it.
   Since 2.0.2. */
VARNHOLLOW_EDITORID_INLINE VarnhollowGetEditorIDCacheInfoPointer VarnhollowFindGetEditorIDCacheInfo(
	void) VARNHOLLOW_EDITORID_NOEXCEPT
{
	static VarnhollowFoundExport found;
	uintptr_t const address = VarnhollowFindOnce(&found, VARNHOLLOW_GET_EDITOR_ID_CACHE_INFO_NAME);
	return VARNHOLLOW_EDITORID_CAST(VarnhollowGetEditorIDCacheInfoPointer, address);
}

/* The editor ID Varnhollow holds for a FormID, or "" (never null). Since 2.0.2. */
VARNHOLLOW_EDITORID_INLINE const char* VarnhollowGetFormEditorID(uint32_t formID) VARNHOLLOW_EDITORID_NOEXCEPT
{
	VarnhollowGetFormEditorIDPointer const function = VarnhollowFindGetFormEditorID();
	const char* text = "";
	if (function) {
		text = function(formID);
	}
	return text ? text : "";
}

/* The FormID whose editor ID is `editorID` (ASCII letter case aside), or 0. Since 2.0.2. */
VARNHOLLOW_EDITORID_INLINE uint32_t VarnhollowGetFormIDByEditorID(const char* editorID) VARNHOLLOW_EDITORID_NOEXCEPT
{
	VarnhollowGetFormIDByEditorIDPointer const function = VarnhollowFindGetFormIDByEditorID();
	return function ? function(editorID) : 0u;
}

/* Fills `info` (its `size` set first); false when Varnhollow is absent or older, or
   for a null `info` or a size below 4. Since 2.0.2. */
VARNHOLLOW_EDITORID_INLINE bool VarnhollowGetEditorIDCacheInfo(VarnhollowCacheInfo* info) VARNHOLLOW_EDITORID_NOEXCEPT
{
	VarnhollowGetEditorIDCacheInfoPointer const function = VarnhollowFindGetEditorIDCacheInfo();
	return function ? function(info) : false;
}

#ifdef __cplusplus
namespace Varnhollow
{
	// The signatures of Varnhollow.dll's exports.
	using GetFormEditorIDFunction = const char*(uint32_t formID);
	using GetFormIDByEditorIDFunction = uint32_t(const char* editorID);
	using GetEditorIDCacheInfoFunction = bool(VarnhollowCacheInfo* info);
	using CacheInfo = VarnhollowCacheInfo;

	inline GetFormEditorIDFunction* FindGetFormEditorID() noexcept
	{
		return ::VarnhollowFindGetFormEditorID();
	}
	inline GetFormIDByEditorIDFunction* FindGetFormIDByEditorID() noexcept
	{
		return ::VarnhollowFindGetFormIDByEditorID();
	}
	inline GetEditorIDCacheInfoFunction* FindGetEditorIDCacheInfo() noexcept
	{
		return ::VarnhollowFindGetEditorIDCacheInfo();
	}

	inline const char* GetFormEditorID(uint32_t formID) noexcept
	{
		return ::VarnhollowGetFormEditorID(formID);
	}
	inline uint32_t GetFormIDByEditorID(const char* editorID) noexcept
	{
		return ::VarnhollowGetFormIDByEditorID(editorID);
	}
	inline bool GetEditorIDCacheInfo(CacheInfo* info) noexcept
	{
		return ::VarnhollowGetEditorIDCacheInfo(info);
	}
}
#endif

#undef VARNHOLLOW_EDITORID_INLINE
#undef VARNHOLLOW_EDITORID_NOEXCEPT
#undef VARNHOLLOW_EDITORID_CAST
#undef VARNHOLLOW_EDITORID_ADDRESS_OF
#undef VARNHOLLOW_EDITORID_HAS_PROC_TYPE

#endif /* VARNHOLLOW_EDITORID_H */
