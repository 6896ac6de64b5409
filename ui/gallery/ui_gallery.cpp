// Shows each dialog and control of the dialog layer and saves its picture, for a person to look
// at: ui-gallery [folder] (default /tmp/ui-shots). Run it under xvfb-run.
#include <QApplication>
#include <QDir>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTreeWidgetItem>
#include <QVBoxLayout>

#include <cstdio>
#include <vector>

#include "ui/button_progress_bar.h"
#include "ui/color_static.h"
#include "ui/color_tree_view.h"
#include "ui/corvane_dialog.h"
#include "ui/dialog_about.h"
#include "ui/dialog_loading.h"
#include "ui/dialog_password.h"
#include "ui/dialog_pcb_info.h"
#include "ui/hex_edit.h"
#include "ui/picture.h"
#include "ui/text_progress.h"

namespace {

// The target folder for shoot; main must set it before the first picture.
QString folder;

// Shows the widget, lets pending events and 150 ms of event processing pass so that it can lay out
// and paint, then grabs it. A failed save is reported on stderr and the run goes on. Hiding it at
// the end lets the same widget be shown again with new data.
void shoot(QWidget& widget, const char* name) {
    widget.show();
    QApplication::processEvents();
    QTest::qWait(150);
    const QString path = QDir(folder).filePath(QString::fromLatin1(name) + QStringLiteral(".png"));
    if (!widget.grab().save(path)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    } else {
        std::printf("%s %dx%d\n", qPrintable(path), widget.width(), widget.height());
    }
    widget.hide();
}

void slotState(TButtonProgressBar* slot, const char* number, int pos, std::uint32_t color,
               const char* text) {
    slot->setButtonText(number);
    slot->setPos(pos);
    slot->setBarColor(color);
    slot->setProgressText(text);
}

}  // namespace

// Each block builds its widgets on the stack and takes their pictures, so one group is destroyed
// before the next is created. The QApplication comes first because widgets cannot exist without
// it.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("/tmp/ui-shots");
    // Creates missing parent folders as well, since saving a picture does not create them.
    QDir().mkpath(folder);

    {
        TDialogPcbInfo info;
        info.setFlashId("98DE9493");
        info.setPartNo("TH58TFT0DDLBA8H");
        info.setControllerId(0x2321);
        info.setControllerPartNo("CV2321");
        info.setAccessMode(0);
        info.setCeCount(2);
        info.setPath("/dev/sg3 (sim:line1/slot01)");
        std::vector<std::uint8_t> ids;
        for (int chip = 0; chip < 8; ++chip) {
            // Builds 8 ids of 6 bytes, 48 bytes in all: chips 0 and 1 get the sample id and the
            // other six get zeros.
            for (std::uint8_t b : {0x98, 0xDE, 0x94, 0x93, 0x76, 0x51}) ids.push_back(chip < 2 ? b : 0);
        }
        // The length must equal the number of bytes pushed per chip, or the lines would cut the
        // ids at the wrong places.
        info.setFlashIdList(ids, 6);
        shoot(info, "detail_info_short");
        info.setInfoItems({{"Firmware version", "CV2321 1.02.07"}, {"Capacity", "7.5 GB (15728640 sectors)"},
                           {"Serial number", "CV2321A0000123"}, {"Vendor id", "1B3F"}});
        // The second show runs showEvent again; now that there are items, the table appears and
        // the height grows from 350 to 506.
        shoot(info, "detail_info_table");
    }
    {
        TDialogPassword check;
        // No checker is set, because the dialog is only drawn and OK is never pressed.
        check.setMode(TDialogPassword::kModeCheck);
        shoot(check, "password_check");
        TDialogPassword change;
        change.setMode(TDialogPassword::kModeChange);
        shoot(change, "password_change");
    }
    {
        TDialogAbout about;
        shoot(about, "about");
    }
    {
        TDialogLoading splash;
        splash.show();
        // The splash gets 400 ms with events running before shoot adds its own 150 ms.
        QTest::qWait(400);
        shoot(splash, "splash");
        // Called while the splash still exists, as the end of the block destroys it.
        splash.waitLoader();
    }
    {
        QWidget page;
        page.setWindowTitle(QStringLiteral("Slots"));
        auto* grid = new QGridLayout(&page);
        std::vector<TButtonProgressBar*> upright;
        for (int i = 0; i < 4; ++i) {
            // The page owns the bars; the vector only keeps pointers so that their states can be
            // set after the loop.
            auto* slot = new TButtonProgressBar(false, &page);
            grid->addWidget(slot, i, 0);
            upright.push_back(slot);
        }
        slotState(upright[0], "01", 0, 0xFF000000u, "Ready");
        slotState(upright[1], "02", 100, 0xFF8000u, "Testing\nsdc  7.5 GB");
        slotState(upright[2], "03", 200, 0x00C000u, "7.5 GB\nOperation is OK");
        slotState(upright[3], "04", 200, 0x0000FFu, "Error Code: 6000");
        upright[3]->setBold(true);
        auto* tallRow = new QHBoxLayout;
        const char* texts[] = {"Ready", "Testing", "Pass", "Fail"};
        const int positions[] = {0, 90, 200, 200};
        const std::uint32_t colors[] = {0xFF000000u, 0xFF8000u, 0x00C000u, 0x0000FFu};
        for (int i = 0; i < 4; ++i) {
            auto* slot = new TButtonProgressBar(true, &page);
            // Numbers these bars "05" to "08", following the four above. The temporary QByteArray
            // lives until the end of the whole call, so its character pointer stays valid inside
            // slotState.
            slotState(slot, QByteArray::number(i + 5).rightJustified(2, '0').constData(), positions[i],
                      colors[i], texts[i]);
            tallRow->addWidget(slot);
        }
        // Spans the four rows of column 0, so the second group of bars stands beside the whole
        // first group.
        grid->addLayout(tallRow, 0, 1, 4, 1);
        shoot(page, "slots");
    }
    {
        QWidget page;
        page.setWindowTitle(QStringLiteral("Colour controls"));
        auto* layout = new QVBoxLayout(&page);
        auto* plain = new TColorStatic(&page);
        plain->setText(std::string("Pass: 12   Fail: 1"));
        plain->setTextColor(0x000000);
        plain->setMinimumSize(320, 28);
        auto* gradient = new TColorStatic(&page);
        gradient->setGradient(true);
        gradient->setText(std::string("Mendline gradient label"));
        gradient->setMinimumSize(320, 28);
        auto* centred = new TColorStatic(&page);
        // Differs from the label above in the second argument and in its own colours, so both
        // gradient forms can be compared in one picture.
        centred->setGradient(true, true);
        centred->setStartColor(0x00A000);
        centred->setEndColor(0xF0F0F0);
        centred->setTextColor(0xFFFFFF);
        centred->setTextAlignment(1);
        centred->setText(std::string("Centred, vertical gradient"));
        centred->setMinimumSize(320, 28);
        auto* tree = new TColorTreeView(&page);
        auto* hub = new QTreeWidgetItem(tree, {QStringLiteral("Hub 1 (4 ports)")});
        const char* ports[] = {"Port 1 -> P01", "Port 2 -> P02", "Port 3 (not mapped)", "Port 4 -> P04"};
        // The constructor attaches each item to the hub, which owns it, so the pointer need not be
        // kept.
        for (const char* p : ports) new QTreeWidgetItem(hub, {QString::fromLatin1(p)});
        // Children count from 0, so index 2 is "Port 3 (not mapped)".
        tree->setItemColor(hub->child(2), 0x0000FF);
        // Starts from a copy of the tree's font, so the hub differs only in weight.
        QFont bold = tree->font();
        bold.setBold(true);
        tree->setItemFont(hub, bold);
        // Must follow the adding of the ports; in a collapsed tree the picture would show just the
        // hub.
        tree->expandAll();
        tree->setMinimumHeight(130);
        layout->addWidget(plain);
        layout->addWidget(gradient);
        layout->addWidget(centred);
        layout->addWidget(tree);
        shoot(page, "color_controls");
    }
    {
        TCorvaneDialog page;
        page.setWindowTitle(QStringLiteral("Input controls"));
        auto* grid = new QGridLayout(&page);
        grid->addWidget(new QLabel(QStringLiteral("USB vendor id:"), &page), 0, 0);
        auto* hex = new THexEdit(&page);
        hex->setText(QStringLiteral("1B3F"));
        grid->addWidget(hex, 0, 1);
        grid->addWidget(new QLabel(QStringLiteral("ISO image:"), &page), 1, 0);
        auto* iso = new QLineEdit(QStringLiteral("/srv/images/autorun.iso"), &page);
        // Makes the field as wide as its text plus 16 pixels, so that the path has room to appear
        // in full.
        iso->setMinimumWidth(iso->fontMetrics().horizontalAdvance(iso->text()) + 16);
        grid->addWidget(iso, 1, 1);
        grid->addWidget(new QPushButton(QStringLiteral("Browse..."), &page), 1, 2);
        shoot(page, "input_controls");
    }
    {
        QMessageBox box(QMessageBox::Question, QStringLiteral("Pressline"),
                        QStringLiteral("Setup file has been modified. Save it?"),
                        QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
        // The box is shown by shoot and not by exec, so the run does not wait for an answer.
        shoot(box, "message_box");
    }
    // The exit code is 0 even when a picture could not be written; the messages on stderr tell of
    // that.
    return 0;
}
