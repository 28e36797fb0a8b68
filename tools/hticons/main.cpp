// hticons: writes the utility's icon as files for the desktop's icon theme, from the same
// drawing the window shows: PNG files of the given sizes and one scalable SVG.
//
//   hticons DIR NAME SIZE...
//
// makes DIR/hicolor/SIZExSIZE/apps/NAME.png for every SIZE and DIR/hicolor/scalable/apps/NAME.svg.

#include <QDir>
#include <QImage>
#include <QPainter>
#include <QString>
#include <QSvgGenerator>
#include <cstdio>

#include "app/ProgramIcon.h"

namespace {

constexpr int ExitOk = 0;
constexpr int ExitFailed = 1;
constexpr int ExitUsage = 2;

bool MakeFolder(const QString& path) {
  if (QDir().mkpath(path)) return true;
  std::fprintf(stderr, "hticons: cannot make %s\n", qUtf8Printable(path));
  return false;
}

bool WritePng(const QString& folder, const QString& name, int size) {
  // One argument fills both %2 places: 48 gives "48x48".
  const QString dir = QStringLiteral("%1/hicolor/%2x%2/apps").arg(folder, QString::number(size));
  if (!MakeFolder(dir)) return false;
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds undefined pixels, so the background has to be cleared before painting.
  image.fill(Qt::transparent);
  {
    // The inner block ends the painter before the image is saved; painting has to be finished by
    // then.
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // Stretches the drawing's units over the whole image. The division is done in double: were the
    // units 64, a size of 16 would give 0.25, and whole numbers would give 0.
    painter.scale(size / double(ProgramIconUnits), size / double(ProgramIconUnits));
    PaintProgramIcon(painter);
  }
  const QString path = dir + QLatin1Char('/') + name + QStringLiteral(".png");
  if (image.save(path, "PNG")) return true;
  std::fprintf(stderr, "hticons: cannot write %s\n", qUtf8Printable(path));
  return false;
}

bool WriteSvg(const QString& folder, const QString& name) {
  const QString dir = folder + QStringLiteral("/hicolor/scalable/apps");
  if (!MakeFolder(dir)) return false;
  const QString path = dir + QLatin1Char('/') + name + QStringLiteral(".svg");
  QSvgGenerator svg;
  svg.setFileName(path);
  // Size and view box equal the drawing's units, so it needs no scaling here.
  svg.setSize(QSize(ProgramIconUnits, ProgramIconUnits));
  svg.setViewBox(QRect(0, 0, ProgramIconUnits, ProgramIconUnits));
  svg.setTitle(QStringLiteral("Halvern Tarrow Flash Utility"));
  QPainter painter;
  if (!painter.begin(&svg)) {
    std::fprintf(stderr, "hticons: cannot write %s\n", qUtf8Printable(path));
    return false;
  }
  PaintProgramIcon(painter);
  // end() completes the SVG, so its result decides whether the file counts as written.
  return painter.end();
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: hticons DIR NAME SIZE...\n");
    return ExitUsage;
  }
  const QString folder = QString::fromLocal8Bit(argv[1]);
  const QString name = QString::fromLocal8Bit(argv[2]);
  for (int i = 3; i < argc; ++i) {
    bool ok = false;
    const int size = QString::fromLocal8Bit(argv[i]).toInt(&ok);
    // Sizes are checked as they are reached: with "16 0" the PNG for 16 is already written when 0
    // ends the run with ExitUsage.
    if (!ok || size < 1 || size > 1024) {
      std::fprintf(stderr, "hticons: not a size: %s\n", argv[i]);
      return ExitUsage;
    }
    if (!WritePng(folder, name, size)) return ExitFailed;
  }
  return WriteSvg(folder, name) ? ExitOk : ExitFailed;
}
