#pragma once
// The updater's modal message box: an information text, OK and Cancel, and a flag telling
// the caller whether OK was pressed (both buttons close the dialog through reject()).
#include <QDialog>
#include <QString>

class Ui_DlgMessage;

class DlgMessage : public QDialog
{
    Q_OBJECT
public:
    explicit DlgMessage(QWidget* parent = nullptr);
    ~DlgMessage() override;

    void setInformation(QString text);
    void setOkButtonText(QString text);
    // Leaves OK as the only button.
    void setStandardButtonsOk();

    Ui_DlgMessage* ui = nullptr;
    // True once the user pressed OK; read by the caller after exec() returns.
    bool m_accepted = false;

private slots:
    void on_buttonBox_accepted();
    void on_buttonBox_rejected();
};
