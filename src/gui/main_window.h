#pragma once
// The main window. Other threads (the conversion worker, the progress pulse, the release check)
// reach the GUI only through its signals, which the controller connects as queued calls.
#include <QCloseEvent>
#include <QMainWindow>
#include <QString>
#include <functional>

namespace ikm {

class QMainWindowIKM : public QMainWindow {
    Q_OBJECT
public:
    explicit QMainWindowIKM(QWidget* parent = nullptr);

    // Decides about every close request (the controller's saveSettings); without a handler a
    // close is accepted.
    void setCloseHandler(std::function<void(QCloseEvent*)> handler) { closeHandler_ = std::move(handler); }

signals:
    void progressBarTick(const QString& command);  // "tick", a step count, or a caption
    void modeConvert(int state);                   // 1 idle, 0 converting
    void addMessage(const QString& message, const QString& icon, bool replace);
    void addTrayMessage(const QString& message, const QString& icon);
    void showDialog(const QString& message, const QString& kind);
    void hideProgressBar();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    std::function<void(QCloseEvent*)> closeHandler_;
};

}  // namespace ikm
