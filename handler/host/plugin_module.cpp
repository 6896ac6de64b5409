/*
 * Turns a plug-in's name from the list into a library file, opens it, binds its exports and holds
 * the one action object it creates. A load either gets through every required step or ends in
 * fail, which records the reason and drops the library. The action's code lives in the library, so
 * teardown has a fixed order: disable, release, then free.
 */
#include "handler/host/plugin_module.h"

#include <cstring>

#include "base/version_info.h"
#include "platform/path_resolver.h"
#include "platform/program_folder.h"

namespace {

// Ignores ASCII case, so "Name.DLL" counts too; a name shorter than four characters cannot match.
bool endsWithDll(const std::string& name) {
    if (name.size() < 4) return false;
    std::string tail = name.substr(name.size() - 4);
    for (char& c : tail) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
    return tail == ".dll";
}

}  // namespace

TPluginModule::~TPluginModule() {
    releaseInstance();
    freeLibrary();
}

bool TPluginModule::load(const std::string& path) {
    m_sourcePath = path;
    return loadLibrary();
}

// Only a bare name is translated: "Foo.dll" gives "libFoo.so", while a name with either kind of
// slash goes through resolvePath and, if still relative, is put under the program folder. An empty
// source gives an empty name, which loadLibrary refuses.
std::string TPluginModule::libraryFileFor(const std::string& source) {
    if (source.empty()) return {};
    const bool bare = source.find('/') == std::string::npos && source.find('\\') == std::string::npos;
    if (bare) {
        // A list may name the library in its ".dll" form: "Name.dll" is "libName.so" here.
        if (endsWithDll(source)) return "lib" + source.substr(0, source.size() - 4) + ".so";
        return source;
    }
    const auto resolved = platform::resolvePath(source);
    if (resolved.is_absolute()) return resolved.string();
    return (platform::programFolder() / resolved).string();
}

// Takes `why` by value: callers build it from the library's path, which must be read before the
// reset here.
bool TPluginModule::fail(std::string why) {
    m_loadError = std::move(why);
    m_instance = nullptr;
    m_library.reset();
    return false;
}

bool TPluginModule::loadLibrary() {
    m_loadError.clear();
    const std::string file = libraryFileFor(m_sourcePath);
    if (file.empty()) return fail("no library named");
    std::string error;
    m_library = platform::DynamicLibrary::open(file, &error);
    if (!m_library) return fail(error);

    auto pluginType = m_library->function<PluginTypeFn>(handler_plugin::kPluginType);
    auto className = m_library->function<ClassNameFn>(handler_plugin::kClassName);
    auto createInstance = m_library->function<CreateInstanceFn>(handler_plugin::kCreateInstance);
    // ReleaseInstance is not required here; releaseInstance looks it up when it needs it.
    if (!pluginType || !className || !createInstance)
        return fail(m_library->path().string() + " lacks a plug-in export");

    m_pluginType = pluginType();
    char name[kPluginClassNameSize + 1] = {};
    className(name);
    // Ends the name even if the plug-in filled the whole buffer, so at most kPluginClassNameSize -
    // 1 characters are kept.
    name[kPluginClassNameSize - 1] = '\0';
    m_className = name;

    IAction* instance = nullptr;
    const int created = createInstance(&instance);
    // An answer of 0 with no object is a failure as well.
    if (created != 0 || instance == nullptr)
        return fail(m_library->path().string() + ": CreateInstance answered " + std::to_string(created));
    m_instance = instance;

    // The version record is optional: without it the load still succeeds.
    TVersionInfo version;
    if (version.load(m_library->path().string())) {
        char text[260] = {};
        if (version.getField(1, text)) m_fileDescription = text;
        if (version.getField(2, text)) m_fileVersion = text;
    }
    return true;
}

void TPluginModule::releaseInstance() {
    if (m_instance == nullptr) return;
    IAction* action = m_instance;
    // Cleared before the calls below, so a second release, such as the destructor's after an
    // explicit one, returns at once.
    m_instance = nullptr;
    // Its reader must have ended before the library's code can go.
    action->Enable(0);
    if (!m_library) return;
    auto release = m_library->function<ReleaseInstanceFn>(handler_plugin::kReleaseInstance);
    // Without the export the object is not deleted here; it is the library's own.
    if (release) release(action);
}

// Does not touch the action, so releaseInstance has to come first.
void TPluginModule::freeLibrary() { m_library.reset(); }
