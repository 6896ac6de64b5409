/*
 * Builds the About box once and fills in its texts at each show. The constructor takes name and
 * version from build-time constants, creates the labels with their ids and lays them out;
 * showEvent finds the labels again by id and writes the texts in the current language.
 */
#include "ui/dialog_about.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>

#include "ui/corvane_dialog.h"
#include "ui/corvane_version.h"
#include "ui/dialog_units.h"
#include "ui/gui_thread.h"
#include "ui/ui_text.h"

TDialogAbout::TDialogAbout(QWidget* parent)
    : QDialog(parent),
      productName_(CORVANE_PRODUCT_NAME_TEXT),
      productVersion_(CORVANE_VERSION_TEXT) {
    CORVANE_CHECK_GUI_THREAD();
    setWindowTitle(QStringLiteral("About"));

    auto* icon = new QLabel(this);
    // If the application has no icon, a standard drive icon from the style takes its place, so the
    // label is not left blank.
    const QIcon appIcon = QApplication::windowIcon().isNull()
                              ? style()->standardIcon(QStyle::SP_DriveHDIcon)
                              : QApplication::windowIcon();
    const int iconSize = style()->pixelMetric(QStyle::PM_LargeIconSize);
    icon->setPixmap(appIcon.pixmap(iconSize, iconSize));
    icon->setAlignment(Qt::AlignTop);

    auto* company = new QLabel(QStringLiteral(CORVANE_DESCRIPTION_TEXT), this);
    TCorvaneDialog::setControlId(company, kCompanyId);
    auto* product = new QLabel(this);
    TCorvaneDialog::setControlId(product, kProductId);
    auto* version = new QLabel(this);
    TCorvaneDialog::setControlId(version, kVersionId);
    // The texts can be selected with the mouse, so a user can copy the version.
    for (QLabel* label : {company, product, version}) {
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    }

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    TCorvaneDialog::setControlId(buttons->button(QDialogButtonBox::Ok), 1);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);

    auto* grid = new QGridLayout(this);
    // The icon spans the three text rows; the button row below spans both columns.
    grid->addWidget(icon, 0, 0, 3, 1);
    grid->addWidget(product, 0, 1);
    grid->addWidget(version, 1, 1);
    grid->addWidget(company, 2, 1);
    grid->addWidget(buttons, 3, 0, 1, 2);
    grid->setColumnStretch(1, 1);
    grid->setHorizontalSpacing(ui::dluToPixelsX(font(), 10));
    // Dialog units follow the font, so the minimum width grows with a larger one.
    setMinimumWidth(ui::dluToPixelsX(font(), 200));
}

// Because the texts are set here and not in the constructor, a language change shows the next time
// the box opens. They are written before the base handler runs.
void TDialogAbout::showEvent(QShowEvent* event) {
    const QString name = ui::fromUtf8(productName_);
    // Both values go in through one arg call, which replaces the markers in a single pass; chained
    // calls would also replace a "%1" or "%2" inside the first value.
    TCorvaneDialog::setWindowText(
        findChild<QWidget*>(QString::number(kProductId)),
        QStringLiteral("%1: [%2]").arg(ui::languageText(1009, "Product"), name));
    TCorvaneDialog::setWindowText(
        findChild<QWidget*>(QString::number(kVersionId)),
        QStringLiteral("%1: %2").arg(ui::languageText(1014, "Version"), ui::fromUtf8(productVersion_)));
    setWindowTitle(QStringLiteral("%1: %2").arg(ui::languageText(1500, "About"), name));
    QDialog::showEvent(event);
}
