/*
 * Records what a plugin under test asks of Varnhollow and what it gets back. record_calls looks up
 * the real exports, then redirects the plugin's module lookups and GetProcAddress to functions
 * here; looking up one of three known exports then yields a wrapper that calls the real one, notes
 * question and answer, and returns the answer unchanged. Notes gather in one shared State under
 * its lock, each tagged with the step last set. record_calls has to run before the plugin looks
 * the exports up, since a pointer it already holds bypasses the wrappers.
 */
#include "Recorder.h"

#include <cstdint>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include <Varnhollow/EditorID.h>

#include "Host.h"

namespace testkit
{
	namespace
	{
		// The SDK header's own names for Varnhollow's exports: the kit is a consumer too.
		using GetFormEditorIDFunction = Varnhollow::GetFormEditorIDFunction;
		using GetFormIDByEditorIDFunction = Varnhollow::GetFormIDByEditorIDFunction;
		using GetEditorIDCacheInfoFunction = Varnhollow::GetEditorIDCacheInfoFunction;
		using CacheInfo = Varnhollow::CacheInfo;

		// The three function pointers are the real exports, which the wrappers call; each stays
		// null when the module is null or lacks that export.
		struct State
		{
			std::mutex lock;
			std::vector<Note> notes;
			std::string step = "while loading";
			HMODULE varnhollow = nullptr;
			GetFormEditorIDFunction* get_form_editor_id = nullptr;
			GetFormIDByEditorIDFunction* get_form_id_by_editor_id = nullptr;
			GetEditorIDCacheInfoFunction* get_editor_id_cache_info = nullptr;
		};

		State& state()
		{
			static State instance;
			return instance;
		}

		void note(const std::string& question, const std::string& answer)
		{
			auto& s = state();
			// The mutex is not recursive, so a caller must not hold it here. Wrappers note after
			// the real call returns, so overlapping calls from several threads are not listed in
			// the order they began.
			const std::lock_guard guard(s.lock);
			s.notes.push_back({ s.step, fmt::format("{} -> {}", question, answer) });
		}

		// A text as C source would write it, cut after 80 characters; null as null.
		std::string quoted(const char* text)
		{
			if (text == nullptr) {
				return "null";
			}
			std::string out = "\"";
			std::size_t length = 0;
			for (; text[length] != '\0' && length < 80; ++length) {
				const auto c = static_cast<unsigned char>(text[length]);
				if (c == '"' || c == '\\') {
					out += '\\';
					out += static_cast<char>(c);
				} else if (c < 0x20 || c >= 0x7F) {
					out += fmt::format("\\x{:02X}", c);
				} else {
					out += static_cast<char>(c);
				}
			}
			out += '"';
			// The loop ends at the terminator or after 80 characters, so anything left here means
			// the text was cut: 80 characters print whole, 81 print as 80 and the dots.
			if (text[length] != '\0') {
				out += "...";
			}
			return out;
		}

		// A wide text's ASCII characters; '?' for every other.
		std::string ascii(const wchar_t* text)
		{
			std::string narrow;
			for (; *text != L'\0'; ++text) {
				narrow += *text < 0x80 ? static_cast<char>(*text) : '?';
			}
			return narrow;
		}

		// Lower-cases its own copy. GetModuleHandle takes a path and adds .dll to a name without
		// an extension, so "C:\Mods\Varnhollow.DLL" and "Varnhollow" both match.
		bool names_varnhollow(std::string name)
		{
			for (auto& c : name) {
				c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
			}
			if (const auto slash = name.find_last_of("\\/"); slash != std::string::npos) {
				name = name.substr(slash + 1);
			}
			return name == "varnhollow.dll" || name == "varnhollow";
		}

		const char* recorded_get_form_editor_id(std::uint32_t formID)
		{
			const char* answer = state().get_form_editor_id(formID);
			note(fmt::format("GetFormEditorID(0x{:08X})", formID), quoted(answer));
			return answer;
		}

		std::uint32_t recorded_get_form_id_by_editor_id(const char* editorID)
		{
			const std::uint32_t answer = state().get_form_id_by_editor_id(editorID);
			note(fmt::format("GetFormIDByEditorID({})", quoted(editorID)), fmt::format("0x{:08X}", answer));
			return answer;
		}

		bool recorded_get_editor_id_cache_info(CacheInfo* info)
		{
			// Built before the call, so it shows the size as the caller passed it in.
			const std::string question =
				info == nullptr ? "GetEditorIDCacheInfo(null)" : fmt::format("GetEditorIDCacheInfo(size {})", info->size);
			const bool answer = state().get_editor_id_cache_info(info);
			std::string shown = answer ? "true" : "false";
			if (answer) {
				// The caller's struct may be shorter than this header's, so a field is read only
				// if it ends within size. The fields end at 8, 16 and 24: with size 16, enabled
				// and count are shown and version is not.
				const auto within = [info](std::size_t end) { return info->size >= end; };
				if (within(offsetof(CacheInfo, enabled) + sizeof(info->enabled))) {
					shown += fmt::format(", enabled {}", info->enabled);
				}
				if (within(offsetof(CacheInfo, count) + sizeof(info->count))) {
					shown += fmt::format(", count {}", info->count);
				}
				if (within(offsetof(CacheInfo, version) + sizeof(info->version))) {
					shown += fmt::format(
						", version {}.{}.{}.{}", info->version[0], info->version[1], info->version[2], info->version[3]);
				}
			}
			note(question, shown);
			return answer;
		}

		HMODULE WINAPI recorded_get_module_handle_w(LPCWSTR name)
		{
			const HMODULE module = ::GetModuleHandleW(name);
			// A null name asks for the process's own executable, so it is passed through without a
			// note.
			if (name != nullptr && names_varnhollow(ascii(name))) {
				note(fmt::format("GetModuleHandleW(L{})", quoted(ascii(name).c_str())),
					module != nullptr ? "loaded" : "not loaded");
			}
			return module;
		}

		HMODULE WINAPI recorded_get_module_handle_a(LPCSTR name)
		{
			const HMODULE module = ::GetModuleHandleA(name);
			if (name != nullptr && names_varnhollow(name)) {
				note(fmt::format("GetModuleHandleA({})", quoted(name)), module != nullptr ? "loaded" : "not loaded");
			}
			return module;
		}

		template <class F>
		FARPROC as_proc(F* function)
		{
			return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(function));
		}

		FARPROC WINAPI recorded_get_proc_address(HMODULE module, LPCSTR name)
		{
			const FARPROC found = ::GetProcAddress(module, name);
			auto& s = state();
			// An ordinal is a number below 0x10000 in place of the name's address.
			if (module == nullptr || module != s.varnhollow || reinterpret_cast<std::uintptr_t>(name) < 0x10000) {
				return found;
			}
			const std::string question = fmt::format("GetProcAddress(Varnhollow.dll, {})", quoted(name));
			// A missing export reaches the plugin as null, just as it would without the recorder,
			// so its fallback path is exercised.
			if (found == nullptr) {
				note(question, "not found");
				return nullptr;
			}
			note(question, "found");
			if (std::strcmp(name, "GetFormEditorID") == 0) {
				return as_proc(&recorded_get_form_editor_id);
			}
			if (std::strcmp(name, "GetFormIDByEditorID") == 0) {
				return as_proc(&recorded_get_form_id_by_editor_id);
			}
			if (std::strcmp(name, "GetEditorIDCacheInfo") == 0) {
				return as_proc(&recorded_get_editor_id_cache_info);
			}
			// For an export without a wrapper the lookup is noted, but calls to it are not.
			return found;
		}

		template <class F>
		F* export_of(HMODULE module, const char* name)
		{
			return module == nullptr ? nullptr : reinterpret_cast<F*>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
		}
	}

	void record_calls(HMODULE plugin, HMODULE varnhollow)
	{
		auto& s = state();
		{
			// Filled in before the imports are redirected, since the wrappers call through these
			// pointers.
			const std::lock_guard guard(s.lock);
			s.varnhollow = varnhollow;
			s.get_form_editor_id = export_of<GetFormEditorIDFunction>(varnhollow, "GetFormEditorID");
			s.get_form_id_by_editor_id = export_of<GetFormIDByEditorIDFunction>(varnhollow, "GetFormIDByEditorID");
			s.get_editor_id_cache_info = export_of<GetEditorIDCacheInfoFunction>(varnhollow, "GetEditorIDCacheInfo");
		}
		// An import table names the DLL its import library gave, kernel32 or an API set, so the
		// redirect is tried for each.
		for (const char* dll :
			{ "kernel32.dll", "api-ms-win-core-libraryloader-l1-1-0.dll", "api-ms-win-core-libraryloader-l1-2-0.dll" }) {
			vh::test::redirect_import(plugin, dll, "GetModuleHandleW", reinterpret_cast<void*>(&recorded_get_module_handle_w));
			vh::test::redirect_import(plugin, dll, "GetModuleHandleA", reinterpret_cast<void*>(&recorded_get_module_handle_a));
			vh::test::redirect_import(plugin, dll, "GetProcAddress", reinterpret_cast<void*>(&recorded_get_proc_address));
		}
	}

	// Applies to notes taken from now on; until the first call they carry "while loading".
	void set_step(std::string step)
	{
		auto& s = state();
		const std::lock_guard guard(s.lock);
		s.step = std::move(step);
	}

	std::string step()
	{
		auto& s = state();
		const std::lock_guard guard(s.lock);
		return s.step;
	}

	// Returns a copy made under the lock, so the caller can walk it while plugin threads go on
	// adding notes.
	std::vector<Note> notes()
	{
		auto& s = state();
		const std::lock_guard guard(s.lock);
		return s.notes;
	}
}
