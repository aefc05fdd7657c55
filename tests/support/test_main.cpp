// Test entry point: GoogleTest inside a Qt application object, so tests can run the event loop; the
// service's tests run on the service program's own event loop.
#include <gtest/gtest.h>
#ifdef QUARVO_TEST_GUI
#include <QApplication>
using TestApplication = QApplication;
#else
#include <QCoreApplication>
using TestApplication = QCoreApplication;
#endif
#ifdef QUARVO_TEST_EPOLL_DISPATCHER
#include "platform/epolldispatcher.h"
#endif

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
#ifdef QUARVO_TEST_EPOLL_DISPATCHER
    // The service program's event loop, for tests of the service and of that loop.
    QCoreApplication::setEventDispatcher(new quarvo::EpollEventDispatcher);
#endif
    TestApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
