#include "SettingsMerge.h"

#include <algorithm>
#include <array>
#include <iterator>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "SettingsText.h"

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
		using SettingsText::Change;
		using SettingsText::Encoding;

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

		const std::vector<SettingsText::IniKey>& ini_keys()
		{
			static const std::vector<SettingsText::IniKey> list_of_keys = [] {
				std::vector<SettingsText::IniKey> list;
				for (const auto& key : keys) {
					list.push_back({ key.section, key.name, key.comment });
				}
				return list;
			}();
			return list_of_keys;
		}

		const char* word(bool value) { return value ? "true" : "false"; }

		// One document per file: narrow, case-insensitive names, one value per key, no
		// multi-line values, UTF-8 switched on before anything is loaded. It is given the
		// decoded text behind one byte-order mark, which it skips, so that a second mark
		// in the text stays part of the first line, as it is in the file.
		struct Document
		{
			CSimpleIniA ini{ false, false, false };
			bool loaded = false;

			explicit Document(std::string_view text)
			{
				ini.SetUnicode(true);
				std::string data("\xEF\xBB\xBF");
				data.append(text);
				loaded = ini.LoadData(data.data(), data.size()) >= 0;
			}

			const char* value(const Key& key) const { return ini.GetValue(key.section, key.name, nullptr); }

			// The key's value as a setting word, or nothing when it is none (or missing).
			std::optional<bool> boolean(const Key& key) const
			{
				const char* text = value(key);
				return text != nullptr ? SettingsText::read_word(text) : std::nullopt;
			}
		};

		// The notes of one text. A warning of one kind is written for its first lines
		// only; `finish` then adds one line that counts the rest. Only the lines written
		// are formatted, so a file of a million bad lines costs no million strings.
		class NoteBook
		{
		public:
			explicit NoteBook(Notes* notes) : _notes(notes) {}
			NoteBook(const NoteBook&) = delete;
			NoteBook& operator=(const NoteBook&) = delete;

			void add(std::string text)
			{
				if (_notes != nullptr) {
					_notes->push_back(std::move(text));
				}
			}

			// `kind` names the warning, whatever its line; `general` makes the words that say
			// it for every line of that kind, `text` the line's own warning.
			template <class General, class Text>
			void add_repeated(std::string_view kind, std::size_t line, General&& general, Text&& text)
			{
				if (_notes == nullptr) {
					return;
				}
				auto at = std::find_if(_kinds.begin(), _kinds.end(), [&](const Kind& k) { return k.kind == kind; });
				if (at == _kinds.end()) {
					_kinds.push_back({ std::string(kind), general() });
					at = std::prev(_kinds.end());
				}
				if (++at->count <= repeated_warnings) {
					_notes->push_back(text());
				} else {
					at->last_line = line;
				}
			}

			void finish()
			{
				for (const auto& kind : _kinds) {
					if (kind.count > repeated_warnings) {
						add(fmt::format("and {} more lines like that, up to line {}: {}", kind.count - repeated_warnings,
							kind.last_line + 1, kind.general));
					}
				}
				_kinds.clear();
			}

		private:
			struct Kind
			{
				std::string kind;
				std::string general;
				std::size_t count = 0;
				std::size_t last_line = 0;
			};

			Notes* _notes;
			std::vector<Kind> _kinds;
		};

		const Key& key_named(std::string_view name)
		{
			return *std::find_if(
				keys.begin(), keys.end(), [&](const Key& k) { return SettingsText::same_name(k.name, name); });
		}

		// A name this close to one of the keys is taken for a misspelling of it.
		constexpr std::size_t misspelt_within = 3;

		// "bGrabWithoutStaeling is not a setting of Varnhollow, so it is not read; did you
		// mean bGrabWithoutStealing?", or the section's keys when none is close.
		std::string unknown_key_words(std::string_view name, std::string_view section)
		{
			const Key* nearest = nullptr;
			std::size_t distance = misspelt_within + 1;
			for (const auto& key : keys) {
				if (const auto d = SettingsText::name_distance(name, key.name); d < distance) {
					nearest = &key;
					distance = d;
				}
			}
			const auto words = fmt::format("{} is not a setting of Varnhollow, so it is not read", name);
			if (nearest != nullptr) {
				if (!SettingsText::same_name(section, nearest->section)) {
					return fmt::format("{}; did you mean {}, under [{}]?", words, nearest->name, nearest->section);
				}
				return fmt::format("{}; did you mean {}?", words, nearest->name);
			}
			std::vector<std::string_view> names;
			for (const auto& key : keys) {
				if (SettingsText::same_name(section, key.section)) {
					names.push_back(key.name);
				}
			}
			return fmt::format("{}; the settings under [{}] are {}", words, section, fmt::join(names, ", "));
		}

		void note_unused_lines(NoteBook& notes, const SettingsText::Layout& layout)
		{
			std::string kind;
			for (const auto& misplaced : layout.misplaced) {
				const auto general = [&] {
					std::string where;
					if (misplaced.root) {
						where = "before any section";
					} else if (misplaced.broken_header) {
						where = fmt::format("under \"{}\", a header without its \"]\"", misplaced.section);
					} else {
						where = fmt::format("under [{}]", misplaced.section);
					}
					return fmt::format("{} is not read {}; it belongs under [{}]", misplaced.name, where,
						key_named(misplaced.name).section);
				};
				kind.assign("misplaced ").append(misplaced.name).append(1, misplaced.root ? 'r' : misplaced.broken_header ? 'b' : 'n');
				kind.append(misplaced.section);
				notes.add_repeated(kind, misplaced.line, general,
					[&] { return fmt::format("line {}: {}", misplaced.line + 1, general()); });
			}
			for (const auto& unknown : layout.unknown) {
				const auto general = [&] { return unknown_key_words(unknown.name, unknown.section); };
				kind.assign("unknown ").append(unknown.name);
				notes.add_repeated(kind, unknown.line, general,
					[&] { return fmt::format("line {}: {}", unknown.line + 1, general()); });
			}
			for (const auto& unread : layout.unread) {
				const auto& key = keys[unread.key];
				kind.assign("unread ").append(key.name);
				notes.add_repeated(kind, unread.line,
					[&] {
						return fmt::format("a line that starts with {} is not read: a key needs \"=\" before its value",
							key.name);
					},
					[&] {
						return fmt::format("line {}: \"{}\" is not read: a key needs \"=\" before its value",
							unread.line + 1, unread.content);
					});
			}
		}

		void note_unreadable(NoteBook& notes, const SettingsText::Layout& layout, std::size_t k, bool used)
		{
			const auto& occurrence = *layout.keys[k];
			const auto name = SettingsText::parse_line(layout.lines[occurrence.line]).name;
			if (occurrence.value.empty()) {
				notes.add(fmt::format("line {}: {} has no value, and needs one of {}; using {}", occurrence.line + 1, name,
					setting_words, word(used)));
			} else {
				notes.add(fmt::format("line {}: {} = {} is not one of {}; using {}", occurrence.line + 1, name,
					occurrence.value, setting_words, word(used)));
			}
		}

		// Whether the text reads back with every key set to its flag.
		bool reads_back(const Settings& settings, std::string_view text)
		{
			const Document document(SettingsText::decode(text).text);
			if (!document.loaded) {
				return false;
			}
			for (const auto& key : keys) {
				if (document.boolean(key) != settings.*key.flag) {
					return false;
				}
			}
			return true;
		}
	}

	std::string file_comment()
	{
		// The editing rule and the setting words, word for word, wrapped into comment lines.
		return "; Change your settings in Varnhollow_Custom.ini, not in Varnhollow.ini: Varnhollow.ini\r\n"
			   "; belongs to Varnhollow and your mod manager, which replaces it at every update.\r\n"
			   "; Create Varnhollow_Custom.ini beside this file with only the keys you change, under\r\n"
			   "; their sections; its values override the ones here.\r\n"
			   "; Each value is one of true, false, 1, 0, yes, no, on, off, in any letter case.\r\n"
			   "\r\n"
			   "\r\n";
	}

	std::optional<std::string> read_base(Settings& settings, std::optional<std::string_view> text, Notes* notes)
	{
		const auto decoded = SettingsText::decode(text.value_or(std::string_view{}));
		const Document document(decoded.text);
		const auto layout = SettingsText::read_layout(decoded.text, ini_keys());
		NoteBook book(notes);

		std::vector<Change> changes(keys.size());
		bool agrees = document.loaded;
		for (std::size_t k = 0; k < keys.size(); ++k) {
			const auto& key = keys[k];
			auto& flag = settings.*key.flag;
			const char* value = document.value(key);
			const auto& occurrence = layout.keys[k];
			if ((value == nullptr) != !occurrence || (value != nullptr && occurrence->value != value)) {
				agrees = false;
			}
			if (value == nullptr) {
				changes[k] = { Change::Action::add, word(flag) };
				continue;
			}
			if (const auto read = document.boolean(key)) {
				flag = *read;
				continue;
			}
			changes[k] = { Change::Action::replace, word(flag) };
			if (occurrence) {
				note_unreadable(book, layout, k, flag);
			}
		}
		note_unused_lines(book, layout);
		book.finish();

		if (std::all_of(changes.begin(), changes.end(), [](const Change& c) { return c.action == Change::Action::keep; })) {
			return std::nullopt;
		}

		// The file keeps its byte-order mark or its lack of one; a new or empty file gets one,
		// and the comment that says where players change their settings.
		std::string written;
		for (std::size_t mark = 0; mark < std::max<std::size_t>(decoded.marks, decoded.text.empty() ? 1 : 0); ++mark) {
			written += "\xEF\xBB\xBF";
		}
		if (decoded.text.empty()) {
			written += file_comment();
		}
		if (decoded.encoding == Encoding::utf16le || decoded.encoding == Encoding::utf16be) {
			book.add("not rewritten: it is UTF-16 text, which is read but never written");
			return std::nullopt;
		}
		if (decoded.nul_line) {
			book.add(fmt::format("not rewritten: line {} holds a NUL byte, which the settings are read past, as if it "
								 "were not there",
				*decoded.nul_line));
			return std::nullopt;
		}
		if (layout.lone_bracket) {
			book.add(fmt::format("not rewritten: line {} holds a \"[\" alone, which takes in the line after it",
							*layout.lone_bracket + 1));
			return std::nullopt;
		}
		if (!agrees) {
			book.add("not rewritten: its lines could not be matched to the values read");
			return std::nullopt;
		}

		// An inline comment after a replaced value stays when the text still reads back
		// as meant; otherwise the value takes the rest of its line.
		for (const bool keep_inline_comment : { true, false }) {
			auto candidate = written + SettingsText::apply(layout, ini_keys(), changes, keep_inline_comment);
			if (reads_back(settings, candidate)) {
				return candidate;
			}
		}
		book.add("not rewritten: the new text would not read back as meant");
		return std::nullopt;
	}

	void read_custom(Settings& settings, std::optional<std::string_view> custom, Notes* notes)
	{
		if (!custom) {
			return;
		}
		const auto decoded = SettingsText::decode(*custom);
		const Document document(decoded.text);
		if (!document.loaded) {
			return;
		}
		const auto layout = SettingsText::read_layout(decoded.text, ini_keys());
		NoteBook book(notes);
		for (std::size_t k = 0; k < keys.size(); ++k) {
			const auto& key = keys[k];
			auto& flag = settings.*key.flag;
			if (document.value(key) == nullptr) {
				continue;
			}
			if (const auto read = document.boolean(key)) {
				flag = *read;
			} else if (layout.keys[k]) {
				note_unreadable(book, layout, k, flag);
			}
		}
		note_unused_lines(book, layout);
		book.finish();
	}

	std::optional<std::string> merge(Settings& settings, std::optional<std::string_view> base,
		std::optional<std::string_view> custom)
	{
		auto written = read_base(settings, base);
		read_custom(settings, custom);
		return written;
	}
}
