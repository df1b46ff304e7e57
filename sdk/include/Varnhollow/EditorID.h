/* Editor IDs from Varnhollow, for other SFSE plugins. C and C++ (C++14 and later).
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
 * Your plugin needs no import library and no link-time tie to Varnhollow: the functions
 * are found at run time in the loaded Varnhollow.dll. In C++, call the inline wrappers in
 * namespace Varnhollow, which find each function once and answer "", 0 or false when
 * Varnhollow is not loaded or is too old to have it:
 *
 *     #include <Varnhollow/EditorID.h>
 *
 *     const char* name = Varnhollow::GetFormEditorID(form->formID);      // "" if unknown
 *     std::uint32_t id = Varnhollow::GetFormIDByEditorID("Cutter");      // 0 if unknown
 *
 * In C, look the functions up with GetProcAddress under the names VARNHOLLOW_..._NAME
 * below, and call them through the pointer types declared here.
 *
 * The answers:
 * - GetFormEditorID: never null. An editor ID, or "" when Varnhollow has none for that
 *   FormID: the form was never given one, its class is not one Varnhollow hooks, its
 *   FormID is a run-time one (0xFF000000 to 0xFFFFFFFE) or the cache is off. The text
 *   stays valid, unchanged, for as long as Varnhollow is loaded (SFSE never unloads
 *   plugins, so until the game exits): cached entries are never dropped or replaced, and
 *   the characters are the game's own pooled string. The first editor ID a FormID was
 *   given is the one it keeps. Do not free or write through the pointer.
 * - GetFormIDByEditorID: ASCII letter case is ignored, as the game's editor IDs are
 *   compared. When two FormIDs carry one editor ID, the first stored answers. A null or
 *   empty text, a text longer than 512 characters (no more than that is read) or a text
 *   no cached form carries gives 0. A form's editor ID stays the same when load-order
 *   tools compact plugins and change their FormIDs.
 * - GetEditorIDCacheInfo: set `size` to sizeof(VarnhollowCacheInfo) first. Varnhollow
 *   fills the fields that lie within `size` bytes and never writes `size` itself; later
 *   versions only add fields at the end, so a struct from an older header gets the
 *   fields it knows. False, writing nothing, for a null pointer or a size below 4.
 *
 * When to call: from any thread, at any time; the lookups never wait. Forms get their
 * editor IDs while the game loads its data files, so ask after SFSE's post-load message,
 * preferably once the data has loaded.
 *
 * The header includes no Windows header: in C++ it declares the two kernel32 functions
 * it calls exactly as <windows.h> does (STRICT handles, the default), so it can come
 * before or after <windows.h>, and it brings in neither the rest of the Windows API nor
 * the SDK's min and max macros, which would break std::min and std::max in your code.
 * Its C++ part needs no C++ library header (it includes <cstdint> where there is one,
 * and <atomic> under MSVC's own compiler).
 */
#ifndef VARNHOLLOW_EDITORID_H
#define VARNHOLLOW_EDITORID_H

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

/* The names of Varnhollow.dll's exports. */
#define VARNHOLLOW_GET_FORM_EDITOR_ID_NAME "GetFormEditorID"
#define VARNHOLLOW_GET_FORM_ID_BY_EDITOR_ID_NAME "GetFormIDByEditorID"
#define VARNHOLLOW_GET_EDITOR_ID_CACHE_INFO_NAME "GetEditorIDCacheInfo"

/* What GetEditorIDCacheInfo fills: 24 bytes in this version. */
typedef struct VarnhollowCacheInfo
{
	uint32_t size;       /* set by the caller: sizeof(VarnhollowCacheInfo) */
	uint32_t enabled;    /* 1 when the cache is on (its hooks are in place), else 0 */
	uint64_t count;      /* the FormIDs cached so far */
	uint16_t version[4]; /* Varnhollow's file version, such as 2, 0, 2, 0 */
} VarnhollowCacheInfo;

/* Pointers to the three exports, for GetProcAddress's result. */
typedef const char* (*VarnhollowGetFormEditorIDPointer)(uint32_t formID);
typedef uint32_t (*VarnhollowGetFormIDByEditorIDPointer)(const char* editorID);
typedef bool (*VarnhollowGetEditorIDCacheInfoPointer)(VarnhollowCacheInfo* info);

#ifdef __cplusplus

/* The wrappers need no C++ library header: GCC and clang (MinGW, clang-cl) keep the found
   exports with their atomic builtins, MSVC's own compiler with std::atomic. <cstdint> is
   included where there is one, for code that names std::uint32_t after this header. */
#if defined(_MSC_VER) && !defined(__clang__) && !defined(VARNHOLLOW_EDITORID_STD_ATOMIC)
#define VARNHOLLOW_EDITORID_STD_ATOMIC 1
#endif
#ifdef VARNHOLLOW_EDITORID_STD_ATOMIC
#include <atomic>
#endif
#if defined(__has_include)
#if __has_include(<cstdint>)
#include <cstdint>
#endif
#else
#include <cstdint>
#endif

static_assert(sizeof(VarnhollowCacheInfo) == 24, "VarnhollowCacheInfo is 24 bytes");

struct HINSTANCE__;

extern "C"
{
	__declspec(dllimport) HINSTANCE__* __stdcall GetModuleHandleW(const wchar_t* lpModuleName);
	__declspec(dllimport) long long(__stdcall* __stdcall GetProcAddress(HINSTANCE__* hModule, const char* lpProcName))();
}

namespace Varnhollow
{
	// The signatures of Varnhollow.dll's exports.
	using GetFormEditorIDFunction = const char*(uint32_t formID);
	using GetFormIDByEditorIDFunction = uint32_t(const char* editorID);
	using GetEditorIDCacheInfoFunction = bool(VarnhollowCacheInfo* info);
	using CacheInfo = VarnhollowCacheInfo;

	namespace detail
	{
		// The export `name` of the loaded Varnhollow.dll, or null.
		inline void* FindExport(const char* name) noexcept
		{
			HINSTANCE__* const module = ::GetModuleHandleW(L"Varnhollow.dll");
			if (module == nullptr) {
				return nullptr;
			}
			// Through void*: GetProcAddress's own function type says nothing of the real one.
			return reinterpret_cast<void*>(::GetProcAddress(module, name));
		}

#ifdef VARNHOLLOW_EDITORID_STD_ATOMIC
		using Found = std::atomic<void*>;
		inline void* Load(const Found& found) noexcept { return found.load(std::memory_order_acquire); }
		inline void Store(Found& found, void* function) noexcept { found.store(function, std::memory_order_release); }
#else
		using Found = void*;
		inline void* Load(const Found& found) noexcept { return __atomic_load_n(&found, __ATOMIC_ACQUIRE); }
		inline void Store(Found& found, void* function) noexcept { __atomic_store_n(&found, function, __ATOMIC_RELEASE); }
#endif

		// Found once: a function once found stays (SFSE never unloads plugins), while a
		// miss is asked again next time, in case Varnhollow loads later.
		inline void* FindOnce(Found& found, const char* name) noexcept
		{
			void* function = Load(found);
			if (function == nullptr) {
				function = FindExport(name);
				if (function != nullptr) {
					Store(found, function);
				}
			}
			return function;
		}
	}

	// Varnhollow's function, or null when Varnhollow.dll is not loaded in this process.
	inline GetFormEditorIDFunction* FindGetFormEditorID() noexcept
	{
		static detail::Found found{ nullptr };
		return reinterpret_cast<GetFormEditorIDFunction*>(detail::FindOnce(found, VARNHOLLOW_GET_FORM_EDITOR_ID_NAME));
	}

	// Varnhollow's function, or null when Varnhollow.dll is not loaded or is older than it.
	inline GetFormIDByEditorIDFunction* FindGetFormIDByEditorID() noexcept
	{
		static detail::Found found{ nullptr };
		return reinterpret_cast<GetFormIDByEditorIDFunction*>(detail::FindOnce(found, VARNHOLLOW_GET_FORM_ID_BY_EDITOR_ID_NAME));
	}

	// Varnhollow's function, or null when Varnhollow.dll is not loaded or is older than it.
	inline GetEditorIDCacheInfoFunction* FindGetEditorIDCacheInfo() noexcept
	{
		static detail::Found found{ nullptr };
		return reinterpret_cast<GetEditorIDCacheInfoFunction*>(detail::FindOnce(found, VARNHOLLOW_GET_EDITOR_ID_CACHE_INFO_NAME));
	}

	// The editor ID Varnhollow holds for a FormID, or "" (never null).
	inline const char* GetFormEditorID(uint32_t formID) noexcept
	{
		GetFormEditorIDFunction* const function = FindGetFormEditorID();
		if (function == nullptr) {
			return "";
		}
		const char* const text = function(formID);
		return text != nullptr ? text : "";
	}

	// The FormID whose editor ID is `editorID` (case aside), or 0.
	inline uint32_t GetFormIDByEditorID(const char* editorID) noexcept
	{
		GetFormIDByEditorIDFunction* const function = FindGetFormIDByEditorID();
		return function != nullptr ? function(editorID) : 0;
	}

	// Fills `info` (its `size` set first); false when Varnhollow is absent or older.
	inline bool GetEditorIDCacheInfo(CacheInfo* info) noexcept
	{
		GetEditorIDCacheInfoFunction* const function = FindGetEditorIDCacheInfo();
		return function != nullptr && function(info);
	}
}

#endif /* __cplusplus */

#endif /* VARNHOLLOW_EDITORID_H */
