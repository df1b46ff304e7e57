#include "SettingsMerge.h"

#include <array>

// The narrow document needs no converter. Left to itself, SimpleIni would pick its Win32
// converter on Windows, which pulls in windows.h and compares names with _mbsicmp, a
// code-page comparison that does not suit UTF-8 text; without one it folds ASCII case,
// the same on every platform.
#ifndef SI_NO_CONVERSION
#	define SI_NO_CONVERSION
#endif
#define SI_IMPLEMENTATION
#include <SimpleIni.h>

namespace SettingsMerge
{
	namespace
	{
		struct Key
		{
			const char* section;
			const char* name;
			const char* comment;
			bool Settings::*flag;
		};

		constexpr std::array<Key, 5> keys{ {
			{ "Fixes", "bCacheEditorIDs", ";Load editorIDs for skipped forms", &Settings::bCacheEditorIDs },
			{ "Tweaks", "bGrabWithoutStealing", ";Grabbing items won't count as stealing",
				&Settings::bGrabWithoutStealing },
			{ "Tweaks", "bSkipJailOnPayFine", ";Don't go to jail when paying fines", &Settings::bSkipJailOnPayFine },
			{ "Tweaks", "bDontPickupReadBooks",
				";Don't pick up books you read unless they're quest items/skill books/can be sold",
				&Settings::bDontPickupReadBooks },
			{ "Tweaks", "bDisableSpaceshipDockingIMOD", ";Disables the docking sequence imagespace modifier",
				&Settings::bDisableSpaceshipDockingIMOD },
		} };

		// One document per file: narrow, case-insensitive names, one value per key, no
		// multi-line values, UTF-8 switched on before anything is loaded.
		struct Document
		{
			CSimpleIniA ini{ false, false, false };

			Document() { ini.SetUnicode(true); }

			SI_Error load(std::string_view text) { return ini.LoadData(text.data(), text.size()); }
		};

		// SimpleIni skips a line that opens a section without closing it, but keeps its
		// start as the current section's name: the keys below it land in a section
		// whose name runs on over the line break. Written back, such a name adds a line
		// to the file at every load.
		bool has_broken_section(const CSimpleIniA& ini)
		{
			CSimpleIniA::TNamesDepend sections;
			ini.GetAllSections(sections);
			for (const auto& section : sections) {
				if (std::string_view(section.pItem).find_first_of("\r\n") != std::string_view::npos) {
					return true;
				}
			}
			return false;
		}

		void read(Settings& settings, Document& document, bool write_back)
		{
			for (const auto& key : keys) {
				auto& flag = settings.*key.flag;
				flag = document.ini.GetBoolValue(key.section, key.name, flag);
				if (write_back) {
					document.ini.SetBoolValue(key.section, key.name, flag, key.comment);
				}
			}
		}
	}

	std::optional<std::string> read_base(Settings& settings, std::optional<std::string_view> text)
	{
		Document document;
		bool whole = true;
		if (text) {
			whole = document.load(*text) >= 0 && text->find('\0') == std::string_view::npos &&
			        !has_broken_section(document.ini);
		}
		read(settings, document, true);

		// A document that does not hold the file as written must not replace it.
		if (!whole) {
			return std::nullopt;
		}
		std::string written;
		if (document.ini.Save(written, true) < 0) {
			return std::nullopt;
		}
		if (text && written == *text) {
			return std::nullopt;
		}
		return written;
	}

	void read_custom(Settings& settings, std::optional<std::string_view> custom)
	{
		if (!custom) {
			return;
		}
		Document document;
		if (document.load(*custom) < 0) {
			return;
		}
		read(settings, document, false);
	}

	std::optional<std::string> merge(Settings& settings, std::optional<std::string_view> base,
		std::optional<std::string_view> custom)
	{
		auto written = read_base(settings, base);
		read_custom(settings, custom);
		return written;
	}
}
