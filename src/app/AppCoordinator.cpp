#include "app/AppCoordinator.h"

AppCoordinator::AppCoordinator(QObject* parent) : QObject(parent) {}

AppCoordinator::~AppCoordinator() = default;
