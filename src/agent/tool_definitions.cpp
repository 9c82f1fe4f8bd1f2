/*
 * Builds the descriptions of the tools that are offered to the model: a name, a text telling it
 * when and how to call the tool, and a JSON schema of the parameters. Each tool has its own
 * builder function, which passes its parameters through schema, and tool_definitions gathers the
 * results in a fixed order. Texts that mention the operating system or a path are formatted from
 * platform_info constants, so the examples suit the platform of the build. The tool and parameter
 * names are a contract with execute_tool, which looks them up by the same strings.
 */
#include "agent/tool_definitions.hpp"

#include <initializer_list>
#include <utility>

#include <fmt/format.h>

#include "framework/platform_info.hpp"

namespace pv {
namespace {

struct Parameter {
  const char* name;
  // An owned string rather than a pointer, because read_file formats its description at run time.
  std::string description;
};

namespace platform = platform_info;

// "{folder}{separator}{file}" in this platform's example folder.
std::string example_path(std::string_view file) {
  // The parts are joined as they stand, so a folder constant that ended in a separator would show
  // it twice.
  return fmt::format("{}{}{}", platform::kExampleFolder, platform::kImagePathSeparator, file);
}

// {"type": "object", "properties": {...}, "required": [...]}, every parameter a string.
nlohmann::json schema(std::initializer_list<Parameter> parameters,
                      std::initializer_list<const char*> required) {
  // Created explicitly as an object because a default json value is null. A tool without
  // parameters, schema({}, {}), therefore gets "properties": {} and not "properties": null.
  nlohmann::json properties = nlohmann::json::object();
  for (const auto& p : parameters) {
    // The nested braces become a JSON object because each inner pair starts with a string. The
    // library's default json type sorts object keys, so the order in which parameters are listed
    // is not kept: content, filename, directory comes out as content, directory, filename.
    properties[p.name] = {{"type", "string"}, {"description", p.description}};
  }
  // An explicit array for the same reason: with nothing required the schema holds an empty list.
  // Nothing checks these names against the properties, so a misspelt one would demand a parameter
  // that is not described.
  nlohmann::json required_names = nlohmann::json::array();
  for (const char* name : required) required_names.push_back(name);
  return {{"type", "object"},
          {"properties", std::move(properties)},
          {"required", std::move(required_names)}};
}

ToolDefinition read_clipboard_definition() {
  return {"read_clipboard",
          "Read the current text content of the system clipboard. Use this when the user asks "
          "about something they copied, or references clipboard content.",
          schema({}, {})};
}

ToolDefinition write_clipboard_definition() {
  return {"write_clipboard",
          "Copy text to the system clipboard. Use this when the user asks you to copy something, "
          "or when you generate code/text that should be ready to paste.",
          schema({{"text", "The text to copy to the clipboard"}}, {"text"})};
}

}  // namespace

// Only text is required. Leaving target out of the required list lets the model omit it, and the
// executor treats an empty target like an absent one. An empty text satisfies this schema but is
// refused by execute_tool.
ToolDefinition paste_to_window_definition() {
  return {"paste_to_window",
          "Paste text directly into an application window on the user's desktop. Use this when "
          "the user asks you to type, paste, or insert text into an app. IMPORTANT: If the user "
          "mentions ANY app name (Notepad, VS Code, Cursor, Chrome, terminal, editor, etc.), you "
          "MUST set `target` to that app name. Examples: 'paste into Notepad' \u2192 "
          "target='Notepad', 'type into my editor' \u2192 target='editor', 'put it in Cursor "
          "IDE' \u2192 target='Cursor'. Only omit `target` when the user says 'my window' or "
          "'active window' with no app name. If the user's intent is ambiguous (e.g. 'paste "
          "this' with no destination), ask which app first. This temporarily uses the system "
          "clipboard to perform the paste.",
          schema({{"text", "The text to paste into the window"},
                  {"target",
                   "Optional app or window name to target (e.g. 'Notepad', 'VS Code', 'Chrome'). "
                   "If omitted, pastes into the window behind PimVorra."}},
                 {"text"})};
}

// The two placeholders are filled in order, the system's display name and then the name of the
// place searched for shortcuts. The whole text is a format string, so a literal brace added to it
// would have to be doubled.
ToolDefinition open_app_definition() {
  return {"open_app",
          fmt::format(
              "Launch a {} application by name. Use when the user asks to open, launch, or "
              "start an app. Works with any installed application \u2014 not just built-in ones. "
              "Examples: notepad, chrome, teams, slack, discord, spotify, vscode, terminal, word, "
              "excel, outlook, paint, calculator. Also finds third-party apps by searching {}.",
              platform::kOsDisplayName, platform::kShortcutsName),
          schema({{"app_name", "The application to open (e.g. 'notepad', 'chrome', 'vscode')"}},
                 {"app_name"})};
}

// The adjacent literals merge first and the formatted tail is then appended, so only the tail is a
// format string. Its example stays consistent because the path shown is built from the same folder
// constant that is given as the directory, with config.json as the filename. The directory is
// optional: execute_tool turns a missing one into an empty string, which selects the desktop
// folder.
ToolDefinition save_file_definition() {
  return {
      "save_file",
      "Save text content to a file on the user's computer. Use when the user asks to save, "
      "create, or write a file. The `directory` parameter accepts common names: 'desktop', "
      "'documents', 'downloads', or a full absolute path. Defaults to 'desktop' if omitted. "
      "Examples: 'save as script.py on my desktop' \u2192 filename='script.py', " +
          fmt::format("directory='desktop'. 'Save this to {}' \u2192 "
                      "filename='config.json', directory='{}'. Always include the file extension "
                      "in `filename`.",
                      example_path("config.json"), platform::kExampleFolder),
      schema({{"content", "The text content to write to the file"},
              {"filename",
               "Filename with extension (e.g. 'script.py', 'notes.txt', "
               "'config.json')"},
              {"directory",
               "Where to save: 'desktop', 'documents', 'downloads', or a full "
               "path. Defaults to 'desktop'."}},
             {"content", "filename"})};
}

// The index {0} puts one path into the example twice, so the request and the resulting argument
// cannot drift apart. The size of ~100 KB is plain text here and not taken from a constant, so a
// change to the tool's limit has to be repeated in this sentence.
ToolDefinition read_file_definition() {
  return {"read_file",
          "Read the contents of a text file on the user's computer. Use when the user asks you "
          "to read, open, check, review, or analyze a file. Accepts a full file path or a path "
          "with directory shortcuts ('desktop', 'documents', 'downloads'). Examples: 'read "
          "config.json on my desktop' \u2192 path='desktop/config.json'. " +
              fmt::format("'Check {0}' \u2192 path='{0}'. ", example_path("main.py")) +
              "Only works with text-based files. Binary files (images, executables, etc.) will "
              "be rejected. Large files are truncated to ~100 KB.",
          schema({{"path", fmt::format("File path: full absolute path (e.g. '{}') or "
                                       "alias-prefixed (e.g. 'desktop/file.txt', "
                                       "'documents/data.csv')",
                                       platform::kExampleUserFile)}},
                 {"path"})};
}

// Takes no arguments. This is the one tool for which execute_tool fills the image slot of the
// result, next to a text summary.
ToolDefinition capture_screenshot_definition() {
  return {"capture_screenshot",
          "Capture a screenshot of the user's primary monitor and analyze it. Use when the user "
          "asks you to look at their screen, read something visible, analyze a UI, debug a "
          "visual issue, or anything that requires seeing what's on screen. The screenshot is "
          "sent to your vision model for analysis. PimVorra windows are automatically hidden "
          "during capture.",
          schema({}, {})};
}

ToolDefinition get_active_window_definition() {
  return {"get_active_window",
          "Get the title and process name of the window the user was working in before opening "
          "PimVorra. Use this to understand what application the user is working in.",
          schema({}, {})};
}

// The executor answers this one without a desktop, unlike the clipboard, paste, capture and active
// window tools.
ToolDefinition get_system_info_definition() {
  return {"get_system_info", "Get basic system information: current time, OS, and architecture.",
          schema({}, {})};
}

// A new tool needs an entry here and a branch in execute_tool; with the entry alone, the model's
// calls to it come back as "Unknown tool: " and the name. The reserve only sets the capacity to
// today's nine entries, so a larger list would still work.
std::vector<ToolDefinition> tool_definitions() {
  std::vector<ToolDefinition> tools;
  tools.reserve(9);
  tools.push_back(read_clipboard_definition());
  tools.push_back(write_clipboard_definition());
  tools.push_back(paste_to_window_definition());
  tools.push_back(open_app_definition());
  tools.push_back(save_file_definition());
  tools.push_back(read_file_definition());
  tools.push_back(capture_screenshot_definition());
  tools.push_back(get_active_window_definition());
  tools.push_back(get_system_info_definition());
  return tools;
}

}  // namespace pv
