// Draws the phone page's SVG icon into a square PNG of a given size, at build time: phones that
// put a page on their home screen (iOS above all) take PNG icons only.
//
//   render-page-icon <icon.svg> <pixels> <output.png>

#include <QImage>
#include <QPainter>
#include <QString>
#include <QSvgRenderer>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <icon.svg> <pixels> <output.png>\n", argv[0]);
        return EXIT_FAILURE;
    }
    constexpr int smallest = 16;
    constexpr int largest = 1024;
    const int pixels = std::atoi(argv[2]);
    if (pixels < smallest || pixels > largest) {
        std::fprintf(stderr, "%s: a size of %s pixels is out of range\n", argv[0], argv[2]);
        return EXIT_FAILURE;
    }
    QSvgRenderer renderer(QString::fromLocal8Bit(argv[1]));
    if (!renderer.isValid()) {
        std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1]);
        return EXIT_FAILURE;
    }
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter);
    }
    if (!image.save(QString::fromLocal8Bit(argv[3]), "PNG")) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[3]);
        return EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
}
