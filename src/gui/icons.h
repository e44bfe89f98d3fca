// The icons the controller gives to the device list, the format list, message rows and the tray.
#pragma once

#include <QtCore/QString>
#include <QtGui/QIcon>

namespace ikm {

// Needs the resource bundle registered and a QGuiApplication; build it after both.
struct Icons {
    Icons();

    // The icon whose member is named `name` ("info", "warning", "kofi", "MOBIFormat", ...); a null
    // icon for any other name, so a message with an unknown icon name shows no icon.
    QIcon byName(const QString& name) const;

    QIcon deviceKindle;
    QIcon deviceKobo;
    QIcon deviceRmk;
    QIcon deviceOther;
    QIcon MOBIFormat;
    QIcon EPUBFormat;
    QIcon CBZFormat;
    QIcon KFXFormat;
    QIcon info;
    QIcon warning;
    QIcon error;
    QIcon programIcon;
    QIcon kofi;
    QIcon humble;
    QIcon bindle;
};

}  // namespace ikm
