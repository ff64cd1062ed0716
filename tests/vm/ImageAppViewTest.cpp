// The Preview window: the gallery's thumbnails through the image provider,
// from the real guest, and the bounded thumbnail cache that leaves no host
// copies behind.
#include "../tools/RouterTestSupport.h"
#include "AwaitTask.h"
#include "QuickViewFixture.h"
#include "TestRegistry.h"
#include "VmTestGuest.h"

#include "core/UuidText.h"
#include "vm/apps/image/GalleryThumbnailCache.h"
#include "vm/apps/image/VMImageApp.h"
#include "vm/bridge/LinuxBridge.h"
#include "vm/desktop/VMState.h"
#include "workspace/WorkspaceOrganizer.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// Encodes a picture of one colour in memory. The buffer writes straight into the byte array that
// is returned, so no file is involved.
QByteArray galleryTestPNG(int width, int height, QColor colour)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Finds a cell by its path property and gives nullptr while there is none, which lets callers poll
// it until the grid has made the cell.
QQuickItem* galleryCell(QQuickItem* root, const QString& path)
{
    for (QQuickItem* cell : QuickViewFixture::visualChildren(root, u"galleryCell"_s)) {
        if (cell->property("path").toString() == path)
            return cell;
    }
    return nullptr;
}

}  // namespace

class ImageAppViewTest : public QObject {
    Q_OBJECT

private slots:
    // The newest thumbnails are kept, up to the limit; each host copy is
    // removed as soon as it is decoded, a picture or not.
    void keepsABoundedCacheAndNoCopies()
    {
        // The fetch function below captures the folder and the counter by reference, so both are
        // declared before the cache and outlive it.
        QTemporaryDir copies;
        int fetched = 0;
        VMState state;
        GalleryThumbnailCache cache(&state);
        cache.setFetch([&copies, &fetched](QString vmPath) -> QCoro::Task<QString> {
            // The counter gives each copy a file name of its own and also records how often the
            // cache asked for a file.
            const QString copy = copies.filePath(QString::number(++fetched) + u".png"_s);
            QFile file(copy);
            file.open(QIODevice::WriteOnly);
            // A path that ends in broken.png yields bytes that no decoder accepts, while the fetch
            // itself still succeeds. Other paths yield a picture of 600 by 300.
            file.write(vmPath.endsWith(u"broken.png"_s) ? QByteArray("not a picture") : galleryTestPNG(600, 300, Qt::red));
            file.close();
            co_return copy;
        });
        // The ids differ only in the number within the path, so each number stands for another
        // picture.
        const auto id = [](int i) {
            return ImageGalleryModel::thumbnailID({u"/root/images/"_s + QString::number(i) + u".png"_s, QString(), u"1-1"_s});
        };
        const QImage first = awaitTask(cache.thumbnail(id(0)));
        // The longer side goes from 600 to 256, and 300 * 256 / 600 gives the height of 128.
        QCOMPARE(first.size(), QSize(256, 128));
        // With the first one this asks for kLimit + 4 thumbnails, four more than the cache may
        // hold, so the earliest have to go.
        for (int i = 1; i < GalleryThumbnailCache::kLimit + 4; ++i)
            QVERIFY(!awaitTask(cache.thumbnail(id(i))).isNull());
        QCOMPARE(cache.count(), GalleryThumbnailCache::kLimit);
        QVERIFY(!cache.contains(id(0)));
        QVERIFY(cache.contains(id(GalleryThumbnailCache::kLimit + 3)));
        // A hit is served without a copy.
        const int before = fetched;
        // This id is the fourth newest, so it is still held after the evictions.
        QVERIFY(!awaitTask(cache.thumbnail(id(GalleryThumbnailCache::kLimit))).isNull());
        QCOMPARE(fetched, before);

        // The copy arrives but cannot be decoded, and the answer is a null image.
        const QImage broken = awaitTask(cache.thumbnail(
            ImageGalleryModel::thumbnailID({u"/root/images/broken.png"_s, QString(), u"13-1"_s})));
        QVERIFY(broken.isNull());
        // An id that thumbnailID did not make also ends in a null image.
        QVERIFY(awaitTask(cache.thumbnail(u"not hex/1"_s)).isNull());
        // Every copy the fetch function wrote must be gone by now, those of the evicted thumbnails
        // and the broken picture included.
        QCOMPARE(QDir(copies.path()).entryList(QDir::Files), QStringList());
    }

    // The gallery from the guest: a generated picture as a thumbnail, a
    // broken one as the document symbol, the preview once one is clicked.
    void anEmptyGallerySaysWherePicturesComeFrom()
    {
        // A plain state without a guest is enough here, since the empty gallery has to show before
        // any picture is listed.
        VMState state;
        VMImageApp app(&state);
        QuickViewFixture view(u"ImageAppView.qml"_s, {{u"imageApp"_s, QVariant::fromValue(&app)}});
        QVERIFY2(view.root, "ImageAppView.qml did not load");
        // The root item follows the window's size, so the resize below gives the gallery its area
        // to lay out.
        view.view.setResizeMode(QQuickView::SizeRootObjectToView);
        view.view.resize(720, 520);
        QVERIFY(view.visible("galleryEmpty"));
        QVERIFY(view.visible("galleryPlaceholder"));
    }

    // Puts one good and one broken file in the guest before the view loads, waits for both cells,
    // and then follows the good one from thumbnail to preview.
    void showsTheGuestsImagesAsThumbnails()
    {
        TOVIMBLE_REQUIRE_GUEST(guest);
        TestSettings settings;
        VMImageApp app(&guest->state());
        app.setSettingsStore(&settings.store);
        auto organizer = std::make_shared<WorkspaceOrganizer>(&guest->bridge(), &settings.store);
        app.setWorkspaceOrganizer(organizer);
        // The random tag keeps these names apart from other pictures in the same guest folder.
        const QString tag = uuidText(QUuid::createUuid()).left(8).toLower();
        const QString picture = u"/root/Workspace/Images/"_s + tag + u"-view.png"_s;
        const QString broken = u"/root/Workspace/Images/"_s + tag + u"-broken.png"_s;
        awaitTask(organizer->stageData(WorkspaceKind::image, tag + u"-view.png"_s, galleryTestPNG(300, 200, Qt::blue)), 60000);
        awaitTask(guest->bridge().writeFile(broken, u"not a picture"_s), 60000);
        // Listed after both files are stored and before the view loads, so the comparison at the
        // end covers what the thumbnails and the preview put there.
        const QStringList sharedBefore = QDir(guest->sharedFolder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);

        QuickViewFixture view(u"ImageAppView.qml"_s, {{u"imageApp"_s, QVariant::fromValue(&app)}});
        QVERIFY2(view.root, "ImageAppView.qml did not load");
        view.view.setResizeMode(QQuickView::SizeRootObjectToView);
        view.view.resize(720, 520);
        QVERIFY(view.item("galleryPlaceholder")->isVisible());
        // The cells depend on a listing from the guest, so both are polled for and not expected at
        // once.
        QTRY_VERIFY_WITH_TIMEOUT(galleryCell(view.root, picture) && galleryCell(view.root, broken), 60000);
        QVERIFY(!view.visible("galleryEmpty"));

        QQuickItem* pictureCell = galleryCell(view.root, picture);
        // value(0) gives nullptr for an empty list, which the next check reports before the item
        // is used.
        QQuickItem* thumbnail = QuickViewFixture::visualChildren(pictureCell, u"galleryThumbnail"_s).value(0);
        QVERIFY(thumbnail);
        QTRY_COMPARE_WITH_TIMEOUT(thumbnail->property("status").toInt(), 1, 60000);  // Image.Ready
        // Decoded small: at most 256 pixels on the longer side.
        QCOMPARE(thumbnail->property("sourceSize").toSize().width(), 256);
        QQuickItem* brokenCell = galleryCell(view.root, broken);
        QTRY_VERIFY_WITH_TIMEOUT(QuickViewFixture::visualChildren(brokenCell, u"galleryThumbnailFailed"_s).value(0)->isVisible(),
                                 60000);
        // The guest's folder may hold other pictures too, so the exact count is left open.
        QVERIFY(app.thumbnails()->count() >= 1);

        // Scrolled to, then clicked as a person would.
        const int row = int(app.galleryPaths().indexOf(picture));
        // Mode 4 is GridView.Contain, which scrolls just far enough to bring the whole cell into
        // view.
        QVERIFY(QMetaObject::invokeMethod(view.item("galleryGrid"), "positionViewAtIndex", Q_ARG(int, row), Q_ARG(int, 4)));
        QTRY_VERIFY(pictureCell->isVisible());
        QVERIFY(clickItem(pictureCell));
        QTRY_COMPARE(view.root->property("selectedPath").toString(), picture);
        QTRY_VERIFY_WITH_TIMEOUT(shownItem(view.root, u"filePreviewView"_s), 10000);
        QVERIFY(!view.item("galleryPlaceholder")->isVisible());

        // Polled because a copy may be removed a little after its picture is shown. Hidden entries
        // count as well, so a leftover dot file would fail the comparison.
        QTRY_COMPARE_WITH_TIMEOUT(QDir(guest->sharedFolder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                                  sharedBefore, 20000);
        awaitTask(guest->bridge().exec(u"rm -f '"_s + picture + u"' '"_s + broken + u"'"_s, 30), 60000);
    }
};

TOVIMBLE_TEST(ImageAppViewTest)
#include "ImageAppViewTest.moc"
