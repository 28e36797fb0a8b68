#pragma once

#include <QString>

#include "payload/FileIo.h"

// Work-file names as the utility knows them. Every one lies in the root of drive C:
// (HTFLASH_DRIVE_C, else a private per-user directory): those that begin with "c:\" by their
// name, and the two that would lie in the current directory (the warning sound, the trailer's
// copy) because the utility is started from menus and read-only media, where the current
// directory is no place for files with fixed names.
inline constexpr char SoundFile[] = "~W~T~F~9.WAV";
inline constexpr char BootPackedName[] = "c:\\~1~Z~6~Z.$$$";
inline constexpr char BootHexName[] = "c:\\~1~Z~6~X.$$$";
inline constexpr char MainPackedName[] = "c:\\~1~Z~6~1.$$$";
inline constexpr char MainHexName[] = "c:\\~1~Z~6~2.$$$";
inline constexpr char SpareZName[] = "c:\\~1~W~1~Z.$$$";
inline constexpr char SpareXName[] = "c:\\~1~W~1~X.$$$";

// The host path of a work-file name. Nothing is checked or created here.
QString WorkFilePath(const QString& name);

// Creates (or truncates) a work file at a path WorkFilePath gave. The drive C: directory is
// checked first (created when it is the private default): EInOutError names it and says why
// when it is a symbolic link, not a directory, another user's, or writable by group or others.
TFile CreateWorkFile(const QString& path);

// Clears the file's attributes and deletes it; a missing file, drive or a failure leaves no
// trace. Takes a host path.
void RemoveWorkFile(const QString& path);

// The seven work files, in their fixed order.
void RemoveWorkFiles();

// The root of drive C: (made when it is the private default), checked as CreateWorkFile checks
// it and opened without following a link: its descriptor, or -1 with `why` (said on standard
// error too). `path` gets its path either way.
int OpenDriveCRoot(QString& path, QString& why);
// Removes every file a run of the utility may leave in the drive C: directory open as
// `directory` (the work files and the trailer's copy), by name, relative to it.
void RemoveWorkFilesAt(int directory);

// A finished work file becomes hidden and read-only (no write permission bits).
void SetFinishedAttributes(const QString& path);
void SetHiddenAttribute(const QString& path);
