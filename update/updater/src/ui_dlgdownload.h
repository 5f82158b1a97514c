/*
 * Builds the widget tree of a window that shows a progress bar, a time label, a description and a
 * button. setupUi() creates the widgets from top to bottom in one vertical layout, hands them to
 * the window and ends with retranslateUi(), which fills in the texts. The member pointers stay
 * null until setupUi() has run. Qt's parent-child tree owns the objects, so the pointers dangle
 * once the window is deleted.
 */
#pragma once
// The download window's widgets, built in designer style.
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QSpacerItem>
#include <QTextEdit>
#include <QVBoxLayout>
#include <QWidget>

class Ui_DlgDownload
{
public:
    QWidget* centralwidget = nullptr;
    QVBoxLayout* verticalLayout = nullptr;
    QLabel* timeRemainLabel = nullptr;
    QProgressBar* progressBar = nullptr;
    QLabel* descriptionLabel = nullptr;
    QTextEdit* descriptionEdit = nullptr;
    QHBoxLayout* horizontalLayout = nullptr;
    QSpacerItem* horizontalSpacer = nullptr;
    QPushButton* cancelButton = nullptr;

    // Meant to run once per window, since a second call would build a new set of widgets and
    // overwrite the pointers to the first.
    void setupUi(QMainWindow* DlgDownload)
    {
        if (DlgDownload->objectName().isEmpty())
            DlgDownload->setObjectName(QString::fromUtf8("DlgDownload"));
        DlgDownload->resize(604, 222);
        QIcon icon;
        // A ":/" path is looked up in the Qt resources compiled into the program, not on disk.
        icon.addFile(QString::fromUtf8(":/res/KelvraReaderUpgrade-128x128.png"), QSize(), QIcon::Normal,
                     QIcon::Off);
        DlgDownload->setWindowIcon(icon);

        centralwidget = new QWidget(DlgDownload);
        centralwidget->setObjectName(QString::fromUtf8("centralwidget"));
        verticalLayout = new QVBoxLayout(centralwidget);
        verticalLayout->setObjectName(QString::fromUtf8("verticalLayout"));

        timeRemainLabel = new QLabel(centralwidget);
        timeRemainLabel->setObjectName(QString::fromUtf8("timeRemainLabel"));
        // Plain text shows any markup in the string literally instead of rendering it.
        timeRemainLabel->setTextFormat(Qt::PlainText);
        // Wraps a translation too long for the fixed width instead of cutting it.
        timeRemainLabel->setWordWrap(true);
        verticalLayout->addWidget(timeRemainLabel);

        progressBar = new QProgressBar(centralwidget);
        progressBar->setObjectName(QString::fromUtf8("progressBar"));
        // A new QProgressBar starts in its reset state, one below its minimum; this puts it at 0.
        progressBar->setValue(0);
        progressBar->setTextVisible(false);
        verticalLayout->addWidget(progressBar);

        descriptionLabel = new QLabel(centralwidget);
        descriptionLabel->setObjectName(QString::fromUtf8("descriptionLabel"));
        descriptionLabel->setTextFormat(Qt::PlainText);
        descriptionLabel->setWordWrap(true);
        verticalLayout->addWidget(descriptionLabel);

        descriptionEdit = new QTextEdit(centralwidget);
        descriptionEdit->setObjectName(QString::fromUtf8("descriptionEdit"));
        // This limits what the user can paste or type to plain text; it does not stop code from
        // setting HTML.
        descriptionEdit->setAcceptRichText(false);
        verticalLayout->addWidget(descriptionEdit);

        // Created without a parent, because addLayout() below makes it a child of the vertical
        // layout.
        horizontalLayout = new QHBoxLayout();
        horizontalLayout->setObjectName(QString::fromUtf8("horizontalLayout"));
        // The expanding spacer takes up the spare width and so keeps the button at the right edge.
        horizontalSpacer = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
        horizontalLayout->addItem(horizontalSpacer);
        cancelButton = new QPushButton(centralwidget);
        cancelButton->setObjectName(QString::fromUtf8("cancelButton"));
        horizontalLayout->addWidget(cancelButton);
        verticalLayout->addLayout(horizontalLayout);

        DlgDownload->setCentralWidget(centralwidget);

        retranslateUi(DlgDownload);
    }

    // Needs the widgets to exist. The context and the source text together form the lookup key, so
    // changing either one loses its existing translation.
    void retranslateUi(QMainWindow* DlgDownload)
    {
        DlgDownload->setWindowTitle(QCoreApplication::translate("DlgDownload", "MainWindow", nullptr));
        // The figures are fixed text, not measured values, and calling this again later puts them
        // back over whatever the label shows by then.
        timeRemainLabel->setText(QCoreApplication::translate(
            "DlgDownload", "Time Remaining: 31 seconds ( 0.16/1.56 MB)", nullptr));
        descriptionLabel->setText(QCoreApplication::translate("DlgDownload", "Description:", nullptr));
        cancelButton->setText(QCoreApplication::translate("DlgDownload", "Cannel", nullptr));
    }
};

namespace Ui {
class DlgDownload : public Ui_DlgDownload
{
};
} // namespace Ui
