/*
 * Holds the parts of the editor-ID cache that need the game's string functions or the log, and the
 * DLL's exported look-ups. A text comes in through `store`, which has the game make a string
 * handle and files a copy under the FormID and the name. The exports then answer from the same
 * cache.
 */
#include "Fixes/EditorIDCache.h"

#include <windows.h>

#include "Fixes/CacheEditorIDs.h"
#include "Fixes/CacheInfo.h"
#include "Game/Points.h"
#include "REL/Relocation.h"
#include "SFSE/Logger.h"
#include "VarnhollowVersion.h"

namespace Fixes
{
	namespace
	{
		using MakeString = void(HostString* handle, const char* text, const void* form);
		using ReleaseString = void(HostString* handle);
	}

	void HostString::make(const char* text, const void* form)
	{
		// The address is looked up at the first call and kept for later ones.
		static const auto make_string = REL::id_function<MakeString*>(Game::HostString::make);
		make_string(this, text, form);
	}

	HostString::~HostString()
	{
		static const auto release_string = REL::id_function<ReleaseString*>(Game::HostString::release);
		release_string(this);
	}

	EditorIDCache::EditorIDCache()
	{
		// Runs after the members are built; the release store lets a thread that loads the pointer
		// with acquire see them complete.
		constructed().store(this, std::memory_order_release);
	}

	const char* EditorIDCache::text_at_first_use(std::uint32_t formID) noexcept
	{
		return get().find_text(formID);
	}

	const char* EditorIDCache::find_text_everywhere(std::uint32_t formID) const noexcept
	{
		const auto entry = resolved_entry(formID);
		return entry != nullptr ? entry->text() : empty_text;
	}

	void EditorIDCache::store(const void* form, const char* text)
	{
		// Writers take turns: the check for the key and the insert must be one step, and
		// `_names_full_logged` relies on this lock too.
		const std::lock_guard guard(_lock);

		// The index's slots for this key and text are fetched while the game makes the handle.
		const std::uint32_t key = form_id(form);
		const auto hashed = _store.prefetch(key, text);
		HostString temporary;
		temporary.make(text, form);
		if (_store.contains(key)) {
			// The first text stays; the copy made for the insert goes back unused.
			const HostString unused(temporary);
			return;
		}
		// False means the text is stored by FormID but not by name; this is logged once, not for
		// each form.
		const bool named = _store.insert_copy(key, temporary, text, hashed);
		_count.store(_store.size(), std::memory_order_relaxed);
		if (!named && !_names_full_logged) {
			_names_full_logged = true;
			SFSE::log::error("The editor-ID index by name is full: FormID {:08X} and later ones like it are cached "
							 "without being found by their editor IDs",
				key);
		}
	}
}

extern "C" __declspec(dllexport) const char* GetFormEditorID(std::uint32_t formID)
{
	return Fixes::EditorIDCache::text_of(formID);
}

extern "C" __declspec(dllexport) std::uint32_t GetFormIDByEditorID(const char* editorID)
{
	return Fixes::EditorIDCache::get().find_form(editorID);
}

extern "C" __declspec(dllexport) bool GetEditorIDCacheInfo(Fixes::CacheInfo* out)
{
	const auto& cache = Fixes::EditorIDCache::get();
	return Fixes::fill_cache_info(out, Fixes::CacheEditorIDs::Installed(), cache.count(),
		{ VARNHOLLOW_VERSION_MAJOR, VARNHOLLOW_VERSION_MINOR, VARNHOLLOW_VERSION_PATCH, 0 });
}
