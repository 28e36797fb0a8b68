#pragma once

#include <QString>
#include <QStringList>

// What `htflash --version` says of the firmware release the program file carries: its
// identification text, whom it was built for, its language, models and countries, and whether
// it keeps digests of its images. Read from the trailer alone: the images are checked when
// the window starts and before every flash.
QStringList DescribeRelease(const QString& programPath);
// The running program's own release.
QStringList DescribeOwnRelease();
