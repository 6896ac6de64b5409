#pragma once
// The folder settings file "directory.ini" of a controller's code-bank folder. This program only
// asks whether the file is there; the production phases library reads its entries.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "config/access_ini.h"
#include "platform/path_resolver.h"


// "directory.ini" (or another file name) in one folder.
class TDirectoryIni {
public:
    static constexpr const char* kDefaultFileName = "directory.ini";

    TDirectoryIni();
    virtual ~TDirectoryIni() = default;

    // A text that differs from the stored folder is stored with a trailing backslash (an empty
    // text becomes "\").
    void setFolder(const std::string& folder);
    std::string getFolder() const { return m_folder; }
    // A text that differs from the stored name is stored upper case.
    void setName(const std::string& name);
    std::string getName() const { return m_name; }
    // "directory.ini" unless another name was stored.
    std::string getFileName();
    // True when folder + name (the given one, else getFileName) is a readable file, opened as
    // every file a setting names is (platform/folder_handle.h); then the accessor is bound to it.
    // Otherwise false, *why (when given) saying why, and the accessor stays as it was.
    bool open(const std::string& fileName, std::string* why = nullptr);

    const TAccessIni& getAccessor() const { return *m_ini; }

private:
    std::unique_ptr<TAccessIni> m_ini;
    std::string m_folder;
    std::string m_fileName;
    std::string m_name;
};

// Per-device question: is "directory.ini" in the controller's code-bank folder?
class TDirectoryLookup {
public:
    TDirectoryLookup();
    virtual ~TDirectoryLookup() = default;

    void setName(const std::string& name) { m_name = name; }
    std::string getName() const { return m_name; }
    // Stored with a trailing backslash (an empty text becomes "\").
    void setFolder(const std::string& folder);
    std::string getFolder() const { return m_folder; }
    // An empty or missing folder is replaced by the current directory first; one this process
    // is refused (its rights, the station's reach, another user's link) is not.
    bool lookup();
    // Why the last lookup found no file: the folder or its directory.ini was refused, named with
    // whose it is and what to do; empty when it was found or is simply not there.
    const std::string& getRefusal() const { return m_refusal; }

    TDirectoryIni* getDirectoryIni() const { return m_directoryIni.get(); }

private:
    std::string m_name;
    std::unique_ptr<TDirectoryIni> m_directoryIni;
    std::string m_folder;
    std::string m_refusal;
};
