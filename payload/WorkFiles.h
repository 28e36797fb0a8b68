#pragma once

#include <QString>

// Work-file names as the utility knows them. Names that begin with "c:\" lie in the root of
// drive C: (HTFLASH_DRIVE_C, else a private per-user directory); the others are relative
// to the current directory.
inline constexpr char SoundFile[] = "~W~T~F~9.WAV";
inline constexpr char BootPackedName[] = "c:\\~1~Z~6~Z.$$$";
inline constexpr char BootHexName[] = "c:\\~1~Z~6~X.$$$";
inline constexpr char MainPackedName[] = "c:\\~1~Z~6~1.$$$";
inline constexpr char MainHexName[] = "c:\\~1~Z~6~2.$$$";
inline constexpr char SpareZName[] = "c:\\~1~W~1~Z.$$$";
inline constexpr char SpareXName[] = "c:\\~1~W~1~X.$$$";

// The host path of a work-file name. Throws EInOutError when the drive C: directory is
// refused (a symbolic link, another user's, or not creatable).
QString WorkFilePath(const QString& name);

// Clears the file's attributes and deletes it; a missing file, drive or a failure leaves no
// trace. Takes a host path.
void RemoveWorkFile(const QString& path);

// The seven work files, in their fixed order.
void RemoveWorkFiles();

// A finished work file becomes hidden and read-only (no write permission bits).
void SetFinishedAttributes(const QString& path);
void SetHiddenAttribute(const QString& path);
