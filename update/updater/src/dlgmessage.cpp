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
