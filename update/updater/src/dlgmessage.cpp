#include "dlgmessage.h"

#include <QPushButton>

#include "ui_dlgmessage.h"

DlgMessage::DlgMessage(QWidget* parent) : QDialog(parent), ui(new Ui_DlgMessage)
{
    ui->setupUi(this);
    setFixedSize(size());
    setWindowFlags(Qt::WindowCloseButtonHint);
    m_accepted = false;
    ui->label->setWordWrap(true);
    // Versions and descriptions come from the server: shown as they are, never as markup
    // (rich text would load images from paths the server names).
    ui->label->setTextFormat(Qt::PlainText);
    ui->label->setAlignment(Qt::AlignTop);
}

DlgMessage::~DlgMessage()
{
    delete ui;
}

void DlgMessage::setInformation(QString text)
{
    ui->label->setText(text);
}

void DlgMessage::setOkButtonText(QString text)
{
    if (QPushButton* ok = ui->buttonBox->button(QDialogButtonBox::Ok))
        ok->setText(text);
}

void DlgMessage::setStandardButtonsOk()
{
    ui->buttonBox->setStandardButtons(QDialogButtonBox::Ok);
}

void DlgMessage::on_buttonBox_accepted()
{
    m_accepted = true;
    reject();
}

void DlgMessage::on_buttonBox_rejected()
{
    reject();
}
