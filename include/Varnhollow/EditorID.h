#pragma once
// Editor IDs from Varnhollow, for other SFSE plugins.
//
// Starfield throws away the editor ID (the text name, such as "Cutter") of the forms of
// many classes once it has loaded them. Varnhollow keeps them: with its setting
// bCacheEditorIDs on (the default), it records the editor ID of every form of 117 form
// classes as the game loads it, and answers for them through its exported function
// GetFormEditorID. Include this header, call Varnhollow::GetFormEditorID, and your
// plugin needs no import library and no link-time tie to Varnhollow: the function is
// found at run time in the loaded Varnhollow.dll.
//
//     #include <Varnhollow/EditorID.h>
//
//     const char* name = Varnhollow::GetFormEditorID(form->formID);   // "" if unknown
//
// What the answer is:
// - Never null. An editor ID, or the empty string "" when Varnhollow has none for that
//   FormID: the form was never given one, its class is not one Varnhollow hooks, its
//   FormID is a run-time one (0xFF000000 to 0xFFFFFFFE), bCacheEditorIDs is off, or
//   Varnhollow is not loaded at all.
// - The text stays valid, unchanged, for as long as Varnhollow is loaded (SFSE never
//   unloads plugins, so until the game exits): Varnhollow never drops or replaces a
//   cached entry, and the characters are the game's own pooled string, which Varnhollow
//   holds a reference on. The first editor ID a FormID was given is the one it keeps.
//   Do not free or write through the pointer.
//
// When to call: from any thread, at any time. Forms get their editor IDs while the game
// loads its data files, so ask after SFSE's post-load message, preferably once the data
// has loaded; before that the answer is "" for forms not loaded yet. Each call looks the
// function up again (GetModuleHandleW and GetProcAddress); to call it in a hot loop,
// keep the pointer that Varnhollow::FindGetFormEditorID returns once it is not null.
//
// The header includes no Windows header: it declares the two kernel32 functions it calls
// exactly as <windows.h> does (STRICT handles, the default), so it can come before or
// after <windows.h>, and it brings in neither the rest of the Windows API nor the SDK's
// min and max macros, which would break std::min and std::max in your code.

#include <cstdint>

struct HINSTANCE__;

extern "C"
{
	__declspec(dllimport) HINSTANCE__* __stdcall GetModuleHandleW(const wchar_t* lpModuleName);
	__declspec(dllimport) long long(__stdcall* __stdcall GetProcAddress(HINSTANCE__* hModule, const char* lpProcName))();
}

namespace Varnhollow
{
	// The signature of Varnhollow.dll's export "GetFormEditorID".
	using GetFormEditorIDFunction = const char*(std::uint32_t formID);

	// Varnhollow's function, or null when Varnhollow.dll is not loaded in this process.
	inline GetFormEditorIDFunction* FindGetFormEditorID() noexcept
	{
		HINSTANCE__* const module = ::GetModuleHandleW(L"Varnhollow.dll");
		if (module == nullptr) {
			return nullptr;
		}
		const auto found = ::GetProcAddress(module, "GetFormEditorID");
		// Through void*: GetProcAddress's own function type says nothing of the real one.
		return reinterpret_cast<GetFormEditorIDFunction*>(reinterpret_cast<void*>(found));
	}

	// The editor ID Varnhollow holds for a FormID, or "" (never null).
	inline const char* GetFormEditorID(std::uint32_t formID) noexcept
	{
		GetFormEditorIDFunction* const function = FindGetFormEditorID();
		if (function == nullptr) {
			return "";
		}
		const char* const text = function(formID);
		return text != nullptr ? text : "";
	}
}
