#include "common/HttpExchange.h"
#include "common/PositionalXml.h"
#include "server/store/Store.h"
#include "support/Patience.h"
#include "RawConnection.h"
#include "TestRelay.h"
#include "support/ServerProcess.h"
#include "support/TestDatabase.h"

#include <QEventLoop>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <QRegularExpression>

#include <csignal>
#include <functional>
#include <poll.h>
#include <sys/stat.h>
#include <sys/un.h>

namespace {

const QString kProgram = QStringLiteral(TVX_BUILD_DIR "/alertserver/alertserver");

// A registration as the wizard sends it.
QByteArray registration(const QByteArray &name, const QByteArray &password)
{
    return "username=" + name + "&password=" + password + "&firstname=&lastname=&affiliate=&address=&email=555"
        + "&regtype=0&email=" + name + "%40example.com&country=&state=&city=&postalcode=&telno=555&MM_insert=form1";
}

// One request to a server on loopback, waited for.
common::HttpResult exchangeWith(int port, const QByteArray &method, const QString &pathAndQuery,
                                const QByteArray &body = {})
{
    common::HttpExchange exchange;
    QEventLoop loop;
    QObject::connect(&exchange, &common::HttpExchange::finished, &loop, &QEventLoop::quit);
    exchange.start(method, QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(pathAndQuery),
                   {{"Content-Type", "application/x-www-form-urlencoded"}}, body);
    loop.exec();
    return exchange.result();
}

QStringList replyOf(const common::HttpResult &result)
{
    common::PositionalXml xml;
    if (!result.ok || !xml.loadText(result.body))
        return {QStringLiteral("<unreadable>")};
    QStringList out;
    for (int i = 0; i < xml.rootChildCount(); ++i)
        out << xml.rootChildText(i);
    return out;
}

struct Run
{
    int exitCode = -1;
    QString out;
    QString err;
};

} // namespace

// The alertserver program itself: its commands, serving, stopping and
// starting again on the same store.
class TestAlertServerCli : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { TVX_SKIP_WITHOUT_DATABASE(); }
    void init();
    void cleanup();
    void commandsActOnARunningServer();
    void restartKeepsSessionsAndAlerts();
    void badCommandLinesFailWithAMessage();
    void filesArePrivateAndTheLogKeepsNoSecrets();
    void killedServerLeavesNoAccountWithoutItsMail();
    void aLinkToTheStoreCostsNoWrite();
    void helpAndTheListenAddress();
    void mailGoesToARelay();
    void twoServersOnOneStoreServeAsOne();
    void databaseOutOfReachEndsTheProgram();
    void migrateCopiesEveryRow();
    void tokensFromTheCommandLine();
    void operatorListsAndRemovesAdministratorsAndUsers();
    void tellsTheServiceManagerAndOutlivesAHangUp();

private:
    // `input` goes to the program's standard input, which then ends.
    Run run(const QStringList &args, const QByteArray &input = {});
    bool startServer(const QStringList &extra = {});
    bool stopServer(QString *errors = nullptr);
    QString status(const QString &user);
    QString get(const QString &pathAndQuery, int child = 0);
    // Registers an administrator as the wizard does, answering the status word.
    QString registerAdmin(const QString &name, const QString &password);
    QStringList outboxMails() const;

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<testsupport::TestDatabase> m_database;
    QString m_db;
    QProcess *m_server = nullptr;
    int m_port = 0;
};

namespace {

// Polls until the answer is `wanted` or patience runs out, asking once a
// round: a poll that answers 1 is not answered 1 again.
QString until(const QString &wanted, const std::function<QString()> &poll)
{
    QElapsedTimer t;
    t.start();
    QString answer = poll();
    while (answer != wanted && t.elapsed() < testsupport::patient(5000)) {
        QTest::qWait(testsupport::patient(50));
        answer = poll();
    }
    return answer;
}

} // namespace

void TestAlertServerCli::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_database = std::make_unique<testsupport::TestDatabase>(m_dir->path());
    m_db = m_database->location();
}

void TestAlertServerCli::cleanup()
{
    if (m_server) {
        m_server->kill();
        m_server->waitForFinished(testsupport::patient(5000));
        delete m_server;
        m_server = nullptr;
    }
    m_database.reset();
    m_dir.reset();
}

Run TestAlertServerCli::run(const QStringList &args, const QByteArray &input)
{
    QProcess p;
    p.start(kProgram, args);
    p.write(input);
    p.closeWriteChannel();
    p.waitForFinished(testsupport::patient(30000));
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromLocal8Bit(p.readAllStandardOutput()),
            QString::fromLocal8Bit(p.readAllStandardError())};
}

bool TestAlertServerCli::startServer(const QStringList &extra)
{
    const QString portFile = m_dir->filePath(QStringLiteral("port"));
    QFile::remove(portFile);
    m_server = new QProcess(this);
    QStringList args{QStringLiteral("serve"), QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"),
                     QStringLiteral("--port-file"), portFile, QStringLiteral("--db"), m_db,
                     QStringLiteral("--skins"), m_dir->filePath(QStringLiteral("skins"))};
    if (!extra.contains(QStringLiteral("--mail")))
        args << QStringLiteral("--outbox") << m_dir->filePath(QStringLiteral("outbox"));
    m_server->start(kProgram, args + extra);
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < testsupport::patient(10000) && m_server->state() != QProcess::NotRunning) {
        QFile f(portFile);
        if (f.open(QIODevice::ReadOnly)) {
            m_port = f.readAll().trimmed().toInt();
            if (m_port > 0)
                return true;
        }
        QTest::qWait(testsupport::patient(20));
    }
    return false;
}

bool TestAlertServerCli::stopServer(QString *errors)
{
    ::kill(pid_t(m_server->processId()), SIGTERM);
    const bool stopped = m_server->waitForFinished(testsupport::patient(10000)) && m_server->exitStatus() == QProcess::NormalExit
        && m_server->exitCode() == 0;
    if (errors)
        *errors = QString::fromLocal8Bit(m_server->readAllStandardError());
    delete m_server;
    m_server = nullptr;
    return stopped;
}

QString TestAlertServerCli::get(const QString &pathAndQuery, int child)
{
    common::HttpExchange exchange;
    QEventLoop loop;
    connect(&exchange, &common::HttpExchange::finished, &loop, &QEventLoop::quit);
    exchange.get(QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(pathAndQuery));
    loop.exec();
    common::PositionalXml xml;
    if (!exchange.result().ok || !xml.loadText(exchange.result().body))
        return QStringLiteral("<unreadable>");
    return xml.rootChildText(child);
}

QString TestAlertServerCli::status(const QString &user)
{
    return get(QStringLiteral("/alertsystem/status.php?username=") + user);
}

QString TestAlertServerCli::registerAdmin(const QString &name, const QString &password)
{
    common::HttpExchange exchange;
    QEventLoop loop;
    connect(&exchange, &common::HttpExchange::finished, &loop, &QEventLoop::quit);
    exchange.start("POST", QStringLiteral("http://127.0.0.1:%1/alertsystem/admin/register.php?vartime=12072026043325").arg(m_port),
                   {{"Content-Type", "application/x-www-form-urlencoded"}}, registration(name.toUtf8(), password.toUtf8()));
    loop.exec();
    common::PositionalXml xml;
    return exchange.result().ok && xml.loadText(exchange.result().body) ? xml.rootChildText(0) : QString();
}

QStringList TestAlertServerCli::outboxMails() const
{
    QStringList out;
    const QDir outbox(m_dir->filePath(QStringLiteral("outbox")));
    for (const QString &name : outbox.entryList({QStringLiteral("*.eml")}, QDir::Files, QDir::Name)) {
        QFile f(outbox.filePath(name));
        if (f.open(QIODevice::ReadOnly))
            out << QString::fromUtf8(f.readAll());
    }
    return out;
}

void TestAlertServerCli::commandsActOnARunningServer()
{
    Run r = run({QStringLiteral("seed-admin"), QStringLiteral("boss"), QStringLiteral("secret"),
                 QStringLiteral("boss@example.com"), QStringLiteral("--db"), m_db});
    QCOMPARE(r.exitCode, 0);
    const int adminId = r.out.trimmed().toInt();
    QVERIFY2(adminId >= 1 && adminId <= 32767, qPrintable(r.out));
    r = run({QStringLiteral("add-user"), QStringLiteral("boss"), QStringLiteral("ann"), QStringLiteral("pw"),
             QStringLiteral("--email"), QStringLiteral("ann@example.com"), QStringLiteral("--db"), m_db});
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.out.trimmed(), QStringLiteral("1"));

    QVERIFY(startServer({QStringLiteral("--public-url"), QStringLiteral("https://alerts.example.com/")}));
    // The default skin was drawn at first start.
    QVERIFY(QFile::exists(m_dir->filePath(QStringLiteral("skins/1/skin.ini"))));
    QCOMPARE(get(QStringLiteral("/alertsystem/notifytype.php?id=1")), QStringLiteral("alertsystem/skins/1/close.gif"));
    // The public address names the pages, whatever Host the request carried.
    QCOMPARE(get(QStringLiteral("/alertsystem/notifytype.php?id=1"), 11), QStringLiteral("https://alerts.example.com/alertsystem/alerts.php"));
    QCOMPARE(get(QStringLiteral("/alertsystem/login.php?username=ann&password=pw")), QStringLiteral("1"));
    QCOMPARE(status(QStringLiteral("ann")), QStringLiteral("0"));

    QCOMPARE(run({QStringLiteral("alert"), QStringLiteral("ann"), QStringLiteral("Server room too hot"), QStringLiteral("--db"), m_db}).exitCode, 0);
    // The server looks at the store's change mark twice a second, so another
    // process's alert may take that long to reach its polls.
    QCOMPARE(until(QStringLiteral("1"), [&] { return status(QStringLiteral("ann")); }), QStringLiteral("1"));
    QCOMPARE(status(QStringLiteral("ann")), QStringLiteral("0"));
    // The operator reads who was told: the server's poll, seen by the command.
    r = run({QStringLiteral("receipts"), QStringLiteral("1"), QStringLiteral("--db"), m_db});
    QVERIFY2(r.exitCode == 0 && r.out.contains(QStringLiteral("\"told_from\": \"127.0.0.1\""))
                 && r.out.contains(QStringLiteral("\"shown\": null")),
             qPrintable(r.out));
    QCOMPARE(run({QStringLiteral("receipts"), QStringLiteral("2"), QStringLiteral("--db"), m_db}).exitCode, 1);
    QCOMPARE(run({QStringLiteral("logout"), QStringLiteral("ann"), QStringLiteral("--db"), m_db}).exitCode, 0);
    QCOMPARE(until(QStringLiteral("2"), [&] { return status(QStringLiteral("ann")); }), QStringLiteral("2"));

    // Without --verbose nothing is logged.
    QString errors;
    QVERIFY(stopServer(&errors));
    QCOMPARE(errors, QString());
}

void TestAlertServerCli::restartKeepsSessionsAndAlerts()
{
    QCOMPARE(run({QStringLiteral("seed-admin"), QStringLiteral("boss"), QStringLiteral("secret"),
                  QStringLiteral("boss@example.com"), QStringLiteral("--db"), m_db}).exitCode, 0);
    QCOMPARE(run({QStringLiteral("add-user"), QStringLiteral("boss"), QStringLiteral("ann"), QStringLiteral("pw"),
                  QStringLiteral("--db"), m_db}).exitCode, 0);
    QVERIFY(startServer({QStringLiteral("--verbose")}));
    QCOMPARE(get(QStringLiteral("/alertsystem/login.php?username=ann&password=pw")), QStringLiteral("1"));
    QString log;
    QVERIFY(stopServer(&log));
    QVERIFY2(log.contains(QStringLiteral("GET /alertsystem/login.php?username=ann&password=[hidden] -> 200")), qPrintable(log));

    // An alert raised while the server is down waits in the store; after the
    // restart the user is still logged in and the next poll reports it.
    QCOMPARE(run({QStringLiteral("alert"), QStringLiteral("ann"), QStringLiteral("while you were away"), QStringLiteral("--db"), m_db}).exitCode, 0);
    QVERIFY(startServer());
    QCOMPARE(status(QStringLiteral("ann")), QStringLiteral("1"));
    QCOMPARE(status(QStringLiteral("ann")), QStringLiteral("0"));
    QVERIFY(stopServer());
}

void TestAlertServerCli::badCommandLinesFailWithAMessage()
{
    Run r = run({});
    QCOMPARE(r.exitCode, 2);
    QVERIFY(r.err.contains(QStringLiteral("usage:")));
    r = run({QStringLiteral("serve"), QStringLiteral("--bogus")});
    QCOMPARE(r.exitCode, 1);
    QVERIFY(r.err.contains(QStringLiteral("unknown option --bogus")));
    r = run({QStringLiteral("alert"), QStringLiteral("ghost"), QStringLiteral("x"), QStringLiteral("--db"), m_db});
    QCOMPARE(r.exitCode, 1);
    QVERIFY(r.err.contains(QStringLiteral("no user ghost")));
    r = run({QStringLiteral("alert"), QStringLiteral("ghost"), QString(4097, u'x'), QStringLiteral("--db"), m_db});
    QCOMPARE(r.exitCode, 1);
    QVERIFY(r.err.contains(QStringLiteral("longer than")));
    QCOMPARE(run({QStringLiteral("seed-admin"), QStringLiteral("boss"), QStringLiteral("pw"), QStringLiteral("b@x.io"),
                  QStringLiteral("--db"), m_db}).exitCode, 0);
    r = run({QStringLiteral("seed-admin"), QStringLiteral("boss"), QStringLiteral("pw"), QStringLiteral("b@x.io"),
             QStringLiteral("--db"), m_db});
    QCOMPARE(r.exitCode, 1);
    QVERIFY(r.err.contains(QStringLiteral("exists already")));
    r = run({QStringLiteral("serve"), QStringLiteral("--listen"), QStringLiteral("127.0.0.1:99999")});
    QCOMPARE(r.exitCode, 1);
    r = run({QStringLiteral("serve"), QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--public-url"),
             QStringLiteral("alerts.example.com"), QStringLiteral("--db"), m_db, QStringLiteral("--skins"),
             m_dir->filePath(QStringLiteral("skins")), QStringLiteral("--outbox"), m_dir->filePath(QStringLiteral("outbox"))});
    QCOMPARE(r.exitCode, 1);
    QVERIFY(r.err.contains(QStringLiteral("--public-url")));
    r = run({QStringLiteral("serve"), QStringLiteral("--client-sessions"), QStringLiteral("machine")});
    QCOMPARE(r.exitCode, 1);
    QVERIFY(r.err.contains(QStringLiteral("--client-sessions wants address or user")));
    r = run({QStringLiteral("serve"), QStringLiteral("--registration"), QStringLiteral("ajar")});
    QVERIFY(r.exitCode == 1 && r.err.contains(QStringLiteral("--registration wants open, approve or closed")));
    r = run({QStringLiteral("serve"), QStringLiteral("--registration-domain"), QStringLiteral("a@b.org")});
    QVERIFY(r.exitCode == 1 && r.err.contains(QStringLiteral("--registration-domain wants a domain")));
    r = run({QStringLiteral("serve"), QStringLiteral("--sms-gateways"), QStringLiteral("/nonexistent/gateways")});
    QVERIFY(r.exitCode == 1 && r.err.contains(QStringLiteral("--sms-gateways: cannot read")));
    r = run({QStringLiteral("serve"), QStringLiteral("--mails-per-admin"), QStringLiteral("-1")});
    QCOMPARE(r.exitCode, 1);
    QVERIFY(r.err.contains(QStringLiteral("--mails-per-admin wants 0 to")));
    const QString credentials = m_dir->filePath(QStringLiteral("credentials"));
    QFile c(credentials);
    QVERIFY(c.open(QIODevice::WriteOnly) && c.write("ann\ns3cret\n") > 0);
    c.close();
    ::chmod(QFile::encodeName(credentials).constData(), 0640);
    const QList<std::pair<QStringList, QString>> badMail{
        {{QStringLiteral("--mail"), QStringLiteral("pigeon")}, QStringLiteral("--mail wants")},
        {{QStringLiteral("--mail"), QStringLiteral("smtp://ann:s3cret@127.0.0.1:25")}, QStringLiteral("--mail-credentials")},
        {{QStringLiteral("--mail"), QStringLiteral("smtp://127.0.0.1:25"), QStringLiteral("--mail-credentials"), credentials},
         QStringLiteral("readable by no one else")},
        {{QStringLiteral("--mail-credentials"), credentials}, QStringLiteral("go with an smtp://")},
    };
    for (const auto &[options, reason] : badMail) {
        r = run(QStringList{QStringLiteral("serve"), QStringLiteral("--db"), m_db} + options);
        QCOMPARE(r.exitCode, 1);
        QVERIFY2(r.err.contains(reason), qPrintable(r.err));
    }

    // A port in use, and a store that is not one, end the program with a reason.
    QVERIFY(startServer());
    r = run({QStringLiteral("serve"), QStringLiteral("--listen"), QStringLiteral("127.0.0.1:%1").arg(m_port),
             QStringLiteral("--db"), m_dir->filePath(QStringLiteral("second.db")), QStringLiteral("--skins"),
             m_dir->filePath(QStringLiteral("skins")), QStringLiteral("--outbox"), m_dir->filePath(QStringLiteral("outbox"))});
    QCOMPARE(r.exitCode, 1);
    QVERIFY(r.err.contains(QStringLiteral("cannot listen")));
    QVERIFY(stopServer());
    const QString junk = m_dir->filePath(QStringLiteral("junk.db"));
    QFile f(junk);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(2048, 'z'));
    f.close();
    r = run({QStringLiteral("logout"), QStringLiteral("ann"), QStringLiteral("--db"), junk});
    QCOMPARE(r.exitCode, 1);
    QVERIFY(r.err.contains(QStringLiteral("not a database")));
}

void TestAlertServerCli::filesArePrivateAndTheLogKeepsNoSecrets()
{
    // The store holds clear user passwords, the outbox activation codes.
    const mode_t umaskBefore = ::umask(022);
    const bool started = startServer({QStringLiteral("--verbose")});
    ::umask(umaskBefore);
    QVERIFY(started);
    QCOMPARE(run({QStringLiteral("seed-admin"), QStringLiteral("boss"), QStringLiteral("secret"),
                  QStringLiteral("boss@example.com"), QStringLiteral("--db"), m_db}).exitCode, 0);
    QCOMPARE(run({QStringLiteral("add-user"), QStringLiteral("boss"), QStringLiteral("ann"), QStringLiteral("Sesame-4711"),
                  QStringLiteral("--db"), m_db}).exitCode, 0);
    QCOMPARE(get(QStringLiteral("/alertsystem/login.php?username=ann&password=Sesame-4711")), QStringLiteral("1"));
    QCOMPARE(registerAdmin(QStringLiteral("nora"), QStringLiteral("pw")), QStringLiteral("REGISTEROK"));
    const QStringList mails = outboxMails();
    QCOMPARE(mails.size(), 1);
    const QString code = QRegularExpression(QStringLiteral("code=([0-9a-f]+)")).match(mails.first()).captured(1);
    QVERIFY(!code.isEmpty());
    get(QStringLiteral("/alertsystem/admin/activate.php?code=") + code);

    auto mode = [](const QString &path) {
        struct stat st{};
        return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
    };
    const QString outbox = m_dir->filePath(QStringLiteral("outbox"));
    if (!m_database->isPostgres()) {
        for (const QString &file : {m_db, m_db + QStringLiteral("-wal"), m_db + QStringLiteral("-shm")})
            QCOMPARE(mode(file), 0600);
    }
    QCOMPARE(mode(outbox), 0700);
    const QString mail = QDir(outbox).entryList({QStringLiteral("*.eml")}).value(0);
    QCOMPARE(mode(QDir(outbox).filePath(mail)), 0600);

    QString log;
    QVERIFY(stopServer(&log));
    QVERIFY2(log.contains(QStringLiteral("/alertsystem/admin/activate.php?code=[hidden] -> 200")), qPrintable(log));
    QVERIFY2(!log.contains(QStringLiteral("Sesame-4711")) && !log.contains(code), qPrintable(log));
}

void TestAlertServerCli::killedServerLeavesNoAccountWithoutItsMail()
{
    QVERIFY(startServer({QStringLiteral("--registrations-per-address"), QStringLiteral("0")}));
    // Registrations in flight when the server is killed.
    std::vector<std::unique_ptr<common::HttpExchange>> exchanges;
    for (int i = 0; i < 12; ++i) {
        auto ex = std::make_unique<common::HttpExchange>();
        ex->start("POST", QStringLiteral("http://127.0.0.1:%1/alertsystem/admin/register.php").arg(m_port),
                  {{"Content-Type", "application/x-www-form-urlencoded"}},
                  registration("admin" + QByteArray::number(i), "pw"));
        exchanges.push_back(std::move(ex));
    }
    QTRY_VERIFY_WITH_TIMEOUT(std::any_of(exchanges.begin(), exchanges.end(), [](const auto &e) { return e->isFinished(); }),
                             testsupport::patient(30000));
    m_server->kill();
    QVERIFY(m_server->waitForFinished(testsupport::patient(10000)));
    delete m_server;
    m_server = nullptr;

    // Every account stored has its activation mail: sent, or queued and
    // sent by the server started again (a message that was being written
    // when the server died waits for its claim to run out first).
    QVERIFY(startServer());
    QStringList codes;
    QString queued;
    {
        auto db = m_database->connect();
        auto q = db->query("SELECT activation_code FROM admins");
        while (q.next())
            codes << q.text(0);
        auto m = db->query("SELECT body FROM mail_queue WHERE state = 'queued'");
        while (m.next())
            queued += m.text(0);
    }
    QVERIFY(!codes.isEmpty());
    const QString sent = outboxMails().join(QString());
    for (const QString &code : codes)
        QVERIFY2(sent.contains(code) || queued.contains(code), qPrintable(code));
    QVERIFY(stopServer());
}

void TestAlertServerCli::aLinkToTheStoreCostsNoWrite()
{
    if (m_database->isPostgres())
        QSKIP("PostgreSQL keeps no file of the store beside the server");
    QCOMPARE(run({QStringLiteral("seed-admin"), QStringLiteral("boss"), QStringLiteral("secret"),
                  QStringLiteral("boss@example.com"), QStringLiteral("--db"), m_db}).exitCode, 0);
    QCOMPARE(run({QStringLiteral("add-user"), QStringLiteral("boss"), QStringLiteral("ann"), QStringLiteral("pw"),
                  QStringLiteral("--db"), m_db}).exitCode, 0);
    QVERIFY(startServer());
    QCOMPARE(get(QStringLiteral("/alertsystem/login.php?username=ann&password=pw")), QStringLiteral("1"));
    // A link in a skin's folder to the store: never served, and never opened,
    // since closing a descriptor of the store would drop SQLite's locks.
    QVERIFY(QFile::link(QFileInfo(m_db).absoluteFilePath(), m_dir->filePath(QStringLiteral("skins/1/store.png"))));
    QCOMPARE(get(QStringLiteral("/alertsystem/skins/1/store.png")), QStringLiteral("ERROR"));
    // Writes of the command line that the server saw are all there after
    // the server is killed.
    constexpr int kWrites = 20;
    for (int i = 0; i < kWrites; ++i) {
        QCOMPARE(run({QStringLiteral("alert"), QStringLiteral("ann"), QStringLiteral("alert %1").arg(i), QStringLiteral("--db"), m_db}).exitCode, 0);
        QCOMPARE(status(QStringLiteral("ann")), QStringLiteral("1"));
        get(QStringLiteral("/alertsystem/skins/1/store.png"));
    }
    m_server->kill();
    QVERIFY(m_server->waitForFinished(testsupport::patient(10000)));
    delete m_server;
    m_server = nullptr;
    QCOMPARE(m_database->connect()->scalar<qint64>("SELECT count(*) FROM alerts").value_or(-1), kWrites);
}

void TestAlertServerCli::helpAndTheListenAddress()
{
    for (const QString &help : {QStringLiteral("--help"), QStringLiteral("-h")}) {
        const Run r = run({help});
        QCOMPARE(r.exitCode, 0);
        QVERIFY(r.out.contains(QStringLiteral("--tls-cert")));
    }
    // Listening on every address leaves links without an address of ours.
    const QStringList store{QStringLiteral("--db"), m_db, QStringLiteral("--skins"), m_dir->filePath(QStringLiteral("skins")),
                            QStringLiteral("--outbox"), m_dir->filePath(QStringLiteral("outbox"))};
    for (const QString &wildcard : {QStringLiteral("0.0.0.0:0"), QStringLiteral("[::]:0")}) {
        const Run r = run(QStringList{QStringLiteral("serve"), QStringLiteral("--listen"), wildcard} + store);
        QCOMPARE(r.exitCode, 1);
        QVERIFY2(r.err.contains(QStringLiteral("needs --public-url")), qPrintable(r.err));
    }
    for (const QStringList &bad : {QStringList{QStringLiteral("--trusted-proxy"), QStringLiteral("10.0.0.0/33")},
                                   QStringList{QStringLiteral("--tls-cert"), m_db},
                                   QStringList{QStringLiteral("--tls-cert"), m_db, QStringLiteral("--tls-key"), m_db},
                                   QStringList{QStringLiteral("--max-connections"), QStringLiteral("0")},
                                   QStringList{QStringLiteral("--server-name"), QStringLiteral("not a name")}}) {
        const Run r = run(QStringList{QStringLiteral("serve"), QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0")}
                          + store + bad);
        QCOMPARE(r.exitCode, 1);
        QVERIFY2(r.err.contains(bad.first()), qPrintable(r.err));
    }
}

void TestAlertServerCli::mailGoesToARelay()
{
    // The activation mail leaves through the relay, from the background.
    servertest::TestRelay relay({});
    relay.up();
    QVERIFY(startServer({QStringLiteral("--mail"), QStringLiteral("smtp://127.0.0.1:%1").arg(relay.port()),
                         QStringLiteral("--mail-from"), QStringLiteral("alerts@vantorel.test")}));
    QCOMPARE(registerAdmin(QStringLiteral("nora"), QStringLiteral("pw")), QStringLiteral("REGISTEROK"));
    QTRY_COMPARE_WITH_TIMEOUT(relay.messages().size(), 1, testsupport::patient(10000));
    QVERIFY(relay.messages().first().contains("/alertsystem/admin/activate.php?code="));
    QCOMPARE(relay.count("MAIL FROM:<alerts@vantorel.test>"), 1);
    QVERIFY(!QDir(m_dir->filePath(QStringLiteral("outbox"))).exists());
    QVERIFY(stopServer());
}

void TestAlertServerCli::twoServersOnOneStoreServeAsOne()
{
    // Two processes on one store, as behind a load balancer: whatever one
    // does, the other knows.
    QTemporaryDir oneDir, twoDir;
    testsupport::ServerProcess one(oneDir.path()), two(twoDir.path());
    one.setDatabase(m_db);
    two.setDatabase(m_db);
    QVERIFY(one.start());
    QVERIFY(two.start());
    QCOMPARE(one.command({QStringLiteral("seed-admin"), QStringLiteral("boss"), QStringLiteral("secret"),
                          QStringLiteral("boss@example.com")}).exitCode, 0);
    const QString stamp = QStringLiteral("?vartime=12072026043325");
    const QStringList login = replyOf(exchangeWith(one.port(), "POST", "/alertsystem/admin/login.php" + stamp,
                                                    "username=boss&password=secret"));
    QCOMPARE(login.value(0), QStringLiteral("LOGINOK"));
    const QString list = "/alertsystem/admin/getusers.php" + stamp + "&mrgID=" + login.value(1);

    // Bound on one, honoured by two; a user added through two, listed by one.
    QCOMPARE(replyOf(exchangeWith(two.port(), "GET", list)), QStringList());
    const QByteArray add = "username=ann&password=pw&lastname=&firstname=&telnos=&email=&wirelessno=&serviceprovider="
                           "&mrgID=" + login.value(1).toLatin1();
    QCOMPARE(replyOf(exchangeWith(two.port(), "POST", "/alertsystem/admin/adduser.php" + stamp, add)).value(0),
             QStringLiteral("USERADDED"));
    const common::HttpResult listed = exchangeWith(one.port(), "GET", list);
    QVERIFY2(listed.body.contains("<username>ann</username>"), listed.body.constData());

    // Logged in through one; an alert raised beside two is reported once,
    // by whichever answers the next poll.
    QCOMPARE(replyOf(exchangeWith(one.port(), "GET", QStringLiteral("/alertsystem/login.php?username=ann&password=pw"))),
             QStringList{QStringLiteral("1")});
    const QString status = QStringLiteral("/alertsystem/status.php?username=ann");
    QCOMPARE(replyOf(exchangeWith(two.port(), "GET", status)), QStringList{QStringLiteral("0")});
    QCOMPARE(two.command({QStringLiteral("alert"), QStringLiteral("ann"), QStringLiteral("Fire drill")}).exitCode, 0);
    QCOMPARE(until(QStringLiteral("1"), [&] { return replyOf(exchangeWith(two.port(), "GET", status)).value(0); }),
             QStringLiteral("1"));
    QCOMPARE(replyOf(exchangeWith(one.port(), "GET", status)), QStringList{QStringLiteral("0")});
    // Told by two, shown by one, acknowledged through two with one's form.
    const QByteArray page = exchangeWith(one.port(), "GET", QStringLiteral("/alertsystem/alerts.php?username=ann")).body;
    const auto token = QRegularExpression(QStringLiteral("name=\"token\" value=\"([^\"]+)\"")).match(QString::fromUtf8(page));
    QVERIFY2(token.hasMatch(), page.constData());
    QCOMPARE(exchangeWith(two.port(), "POST", QStringLiteral("/alertsystem/acknowledge.php"),
                          "username=ann&id=1&token=" + token.captured(1).toLatin1())
                 .status,
             303);
    const QString receipts = one.command({QStringLiteral("receipts"), QStringLiteral("1")}).out;
    for (const char *seen : {"\"told_from\": \"127.0.0.1\"", "\"shown_from\": \"127.0.0.1\"",
                             "\"acknowledged_from\": \"127.0.0.1\""})
        QVERIFY2(receipts.contains(QLatin1String(seen)), qPrintable(receipts));
    QVERIFY(one.stop());
    QVERIFY(two.stop());
}

void TestAlertServerCli::databaseOutOfReachEndsTheProgram()
{
    if (!m_database->isPostgres())
        QSKIP("a file is always within reach");
    // Nothing listens there: the program ends with what it tried.
    Run r = run({QStringLiteral("serve"), QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--db"),
                 QStringLiteral("postgresql://alerts@127.0.0.1:9/alertstore"), QStringLiteral("--skins"),
                 m_dir->filePath(QStringLiteral("skins")), QStringLiteral("--outbox"), m_dir->filePath(QStringLiteral("outbox"))});
    QCOMPARE(r.exitCode, 1);
    for (const char *told : {"cannot connect to PostgreSQL", "host 127.0.0.1", "port 9", "database alertstore", "user alerts"})
        QVERIFY2(r.err.contains(QLatin1String(told)), qPrintable(r.err));

    // A password on the command line is refused, and not repeated.
    for (const QString &uri : {QStringLiteral("postgresql://alerts:Sesame-77@127.0.0.1/alertstore"),
                               QStringLiteral("postgresql:///alertstore?host=127.0.0.1&password=Sesame-77")}) {
        r = run({QStringLiteral("logout"), QStringLiteral("ann"), QStringLiteral("--db"), uri});
        QCOMPARE(r.exitCode, 1);
        QVERIFY2(r.err.contains(QStringLiteral("password file")) && !r.err.contains(QStringLiteral("Sesame-77")),
                 qPrintable(r.err));
    }

    // A role that must give its password gets it from the password file.
    const QByteArray role = "tvx_pw_" + QByteArray::number(QCoreApplication::applicationPid());
    testsupport::TestDatabase::admin("CREATE ROLE " + role + " LOGIN PASSWORD 'Sesame-78' IN ROLE tvx_password_users");
    {
        testsupport::TestDatabase own(m_dir->path());
        testsupport::TestDatabase::admin("ALTER DATABASE " + own.location().section(u'/', 3).section(u'?', 0, 0).toLatin1()
                                         + " OWNER TO " + role);
        const QString uri = own.location() + (own.location().contains(u'?') ? u'&' : u'?') + QStringLiteral("user=") + role;
        const QString passwords = m_dir->filePath(QStringLiteral("pgpass"));
        QFile f(passwords);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("*:*:*:" + role + ":Sesame-78\n");
        f.close();
        QVERIFY(f.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
        auto seed = [&](const QString &passwordFile) {
            QProcess p;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("PGPASSFILE"), passwordFile);
            p.setProcessEnvironment(env);
            p.start(kProgram, {QStringLiteral("seed-admin"), QStringLiteral("boss"), QStringLiteral("pw"),
                               QStringLiteral("boss@example.com"), QStringLiteral("--db"), uri});
            p.waitForFinished(testsupport::patient(30000));
            return Run{p.exitCode(), QString(), QString::fromLocal8Bit(p.readAllStandardError())};
        };
        r = seed(m_dir->filePath(QStringLiteral("none")));
        QCOMPARE(r.exitCode, 1);
        QVERIFY2(r.err.contains(QStringLiteral("password")) && !r.err.contains(QStringLiteral("Sesame-78")), qPrintable(r.err));
        r = seed(passwords);
        QVERIFY2(r.exitCode == 0, qPrintable(r.err));
    }
    testsupport::TestDatabase::admin("DROP ROLE " + role);
}

void TestAlertServerCli::migrateCopiesEveryRow()
{
    if (!m_database->isPostgres())
        QSKIP("copies into PostgreSQL");
    // An SQLite store with rows in every table.
    const QString file = m_dir->filePath(QStringLiteral("old.db"));
    qint64 lastAlert = 0;
    QByteArray token, consoleCookie;
    {
        alertserver::Store old(file, 1000);
        alertserver::AdminRegistration reg;
        reg.username = QStringLiteral("boss");
        reg.password = QStringLiteral("secret");
        reg.email = QStringLiteral("boss@example.com");
        const int boss = old.admins().registerAdmin(reg, [](int, const QByteArray &code) {
            return alertserver::Mail{QStringLiteral("boss@example.com"), QStringLiteral("code"), QString::fromLatin1(code)};
        }).id;
        QVERIFY(old.admins().activateByName(reg.username));
        old.admins().bind(boss, QStringLiteral("127.0.0.1"));
        for (const char *name : {"ann", "bob"})
            QCOMPARE(old.users().add(boss, {QLatin1String(name), QStringLiteral("pw"), {}, {}, {}, {}, {}, {}}).first,
                     alertserver::Users::Addition::Added);
        QVERIFY(old.users().remove(2)); // ids go on above it after the move
        QVERIFY(old.sessions().login(QStringLiteral("ann"), QStringLiteral("pw"), QStringLiteral("127.0.0.1")));
        for (int i = 0; i < 3; ++i)
            lastAlert = old.sessions().raise(QStringLiteral("ann"), QStringLiteral("alert %1").arg(i)).value_or(0);
        old.limits().count(alertserver::Limit::ClientLoginName, QStringLiteral("eve"));
        token = old.tokens().create(boss).token;
        consoleCookie = old.consoleSessions().open(boss, QStringLiteral("127.0.0.1")).cookie;
    }
    auto counts = [](alertserver::Connection &db) {
        QList<qint64> out;
        for (const QString &table : alertserver::Store::tables()) {
            auto statement = db.statement("SELECT count(*) FROM " + table.toUtf8());
            alertserver::Query q(*statement);
            out << (q.next() ? q.integer(0) : -1);
        }
        return out;
    };
    const QList<qint64> before = counts(*alertserver::Database::connect(file));
    QVERIFY2(!before.contains(0), qPrintable(QString::number(before.indexOf(0))));

    Run r = run({QStringLiteral("migrate"), QStringLiteral("--from"), file, QStringLiteral("--to"), m_db});
    QVERIFY2(r.exitCode == 0, qPrintable(r.err));
    QVERIFY2(r.out.contains(QStringLiteral("alerts 3")), qPrintable(r.out));
    QCOMPARE(counts(*m_database->connect()), before);
    // Once only: the second copy would mix two stores.
    r = run({QStringLiteral("migrate"), QStringLiteral("--from"), file, QStringLiteral("--to"), m_db});
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.err.contains(QStringLiteral("already holds data")), qPrintable(r.err));
    QCOMPARE(counts(*m_database->connect()), before);

    // The moved store carries on where the old one stopped.
    alertserver::Store moved(m_db, 1000);
    QCOMPARE(moved.admins().login(QStringLiteral("boss"), QStringLiteral("secret")).first, alertserver::Admins::Login::LoggedIn);
    QVERIFY(moved.admins().isBound(moved.admins().idByName(QStringLiteral("boss")).value_or(0), QStringLiteral("127.0.0.1")));
    QCOMPARE(moved.sessions().poll(QStringLiteral("ann"), QStringLiteral("127.0.0.1")), 1);
    QVERIFY(moved.sessions().raise(QStringLiteral("ann"), QStringLiteral("new")).value_or(0) > lastAlert);
    QCOMPARE(moved.users().add(moved.admins().idByName(QStringLiteral("boss")).value_or(0),
                           {QStringLiteral("carl"), QStringLiteral("pw"), {}, {}, {}, {}, {}, {}}).second, 3);
    QVERIFY(moved.mailQueue().claim().has_value());
    QCOMPARE(moved.tokens().publish(token, {}, true, QStringLiteral("by token")).outcome, alertserver::Tokens::Publication::Published);
    QVERIFY(moved.consoleSessions().lookUp(consoleCookie).has_value());
}

void TestAlertServerCli::tokensFromTheCommandLine()
{
    const QStringList db{QStringLiteral("--db"), m_db};
    QCOMPARE(run(QStringList{"seed-admin", "boss", "secret", "boss@example.com"} + db).exitCode, 0);
    QCOMPARE(run(QStringList{"add-user", "boss", "ann", "pw"} + db).exitCode, 0);
    // The token alone on standard output.
    Run r = run(QStringList{"token", "create", "boss"} + db);
    QCOMPARE(r.exitCode, 0);
    const QByteArray token = r.out.trimmed().toLatin1();
    QVERIFY2(QRegularExpression(QStringLiteral("^[A-Za-z0-9_-]{43}$")).match(QString::fromLatin1(token)).hasMatch(), qPrintable(r.out));
    QVERIFY(r.err.contains(QStringLiteral("token-1")));
    // The operator's commands are audited, without their secrets.
    QVERIFY2(r.err.contains(QStringLiteral("operator from -: token create boss: done")) && !r.err.contains(QString::fromLatin1(token)),
             qPrintable(r.err));
    r = run(QStringList{"add-user", "boss", "bob", "Sesame-5"} + db);
    QVERIFY2(r.err.contains(QStringLiteral("operator from -: add-user boss bob: done")) && !r.err.contains(QStringLiteral("Sesame")),
             qPrintable(r.err));
    QCOMPARE(run(QStringList{"token", "create", "boss", "--name", "nagios"} + db).exitCode, 0);
    QCOMPARE(run(QStringList{"token", "create", "boss", "--name", "nagios"} + db).exitCode, 1);
    QCOMPARE(run(QStringList{"token", "create", "boss", "--name", "a b"} + db).exitCode, 1);
    QCOMPARE(run(QStringList{"token", "create", "nobody"} + db).exitCode, 1);
    r = run(QStringList{"token", "list", "boss"} + db);
    QCOMPARE(r.exitCode, 0);
    QStringList listed = r.out.split(u'\n', Qt::SkipEmptyParts);
    for (QString &line : listed)
        line = line.section(u'\t', 0, 0);
    listed.sort();
    QCOMPARE(listed, (QStringList{"nagios", "token-1"}));
    QVERIFY(!r.out.contains(QString::fromLatin1(token)));

    // Revoked by the command while the server runs: refused at the next request.
    QVERIFY(startServer());
    const auto publish = [&] {
        common::HttpExchange exchange;
        QEventLoop loop;
        connect(&exchange, &common::HttpExchange::finished, &loop, &QEventLoop::quit);
        exchange.start("POST", QStringLiteral("http://127.0.0.1:%1/api/v1/alerts?user=ann").arg(m_port),
                       {{"Authorization", "Bearer " + token}, {"Content-Type", "text/plain"}}, "Disk full");
        loop.exec();
        return exchange.result().status;
    };
    QCOMPARE(publish(), 200);
    QCOMPARE(run(QStringList{"token", "revoke", "boss", "token-1"} + db).exitCode, 0);
    QCOMPARE(publish(), 401);
    QCOMPARE(run(QStringList{"token", "revoke", "boss", "token-1"} + db).exitCode, 1);
    QVERIFY(stopServer());
}

void TestAlertServerCli::operatorListsAndRemovesAdministratorsAndUsers()
{
    const QStringList db{QStringLiteral("--db"), m_db};
    Run r = run(QStringList{"seed-admin", "boss", "secret", "boss@example.com"} + db);
    const QString id = r.out.trimmed();
    QCOMPARE(run(QStringList{"add-user", "boss", "ann", "pw"} + db).exitCode, 0);
    QCOMPARE(run(QStringList{"add-user", "boss", "bob", "pw"} + db).exitCode, 0);
    QCOMPARE(run(QStringList{"alert", "bob", "kept until bob goes"} + db).exitCode, 0);
    r = run(QStringList{"list-admins"} + db);
    QCOMPARE(r.out, QStringLiteral("boss\t%1\tactive\tby the operator\t2 users\tboss@example.com\n").arg(id));
    // A new password comes on standard input, never on the command line,
    // and is neither shown nor logged.
    r = run(QStringList{"admin-password", "boss"} + db, "a new secret\r\n");
    QVERIFY2(r.exitCode == 0 && !(r.out + r.err).contains(QStringLiteral("new secret")), qPrintable(r.err));
    QVERIFY(r.err.contains(QStringLiteral("admin-password boss: done")));
    {
        alertserver::Store store(m_db, 1000);
        QCOMPARE(store.admins().login(QStringLiteral("boss"), QStringLiteral("a new secret")).first,
                 alertserver::Admins::Login::LoggedIn);
    }
    QCOMPARE(run(QStringList{"admin-password", "boss"} + db).exitCode, 1);
    QCOMPARE(run(QStringList{"admin-password", "nobody"} + db, "pw\n").exitCode, 1);

    QCOMPARE(run(QStringList{"delete-user", "ANN"} + db).exitCode, 0);
    r = run(QStringList{"delete-user", "ann"} + db);
    QVERIFY2(r.exitCode == 1 && r.err.contains(QStringLiteral("no user ann")), qPrintable(r.err));
    QCOMPARE(run(QStringList{"delete-admin", "boss"} + db).exitCode, 0);
    QCOMPARE(run(QStringList{"delete-admin", "boss"} + db).exitCode, 1);
    QCOMPARE(run(QStringList{"list-admins"} + db).out, QString());
    // The administrator's users and their alerts went with it.
    auto store = m_database->connect();
    QCOMPARE(store->scalar<qint64>("SELECT count(*) FROM users").value_or(-1), 0);
    QCOMPARE(store->scalar<qint64>("SELECT count(*) FROM alerts").value_or(-1), 0);
}


void TestAlertServerCli::tellsTheServiceManagerAndOutlivesAHangUp()
{
    // The service manager's socket, as systemd passes it to a Type=notify
    // service with a watchdog.
    const QByteArray path = QFile::encodeName(m_dir->filePath(QStringLiteral("notify")));
    const int manager = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    QVERIFY(size_t(path.size()) < sizeof address.sun_path);
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    QVERIFY(::bind(manager, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0);
    auto heard = [manager] {
        pollfd p{manager, POLLIN, 0};
        char datagram[256];
        const ssize_t n = ::poll(&p, 1, testsupport::patient(10000)) > 0 ? ::recv(manager, datagram, sizeof datagram, 0) : 0;
        return QByteArray(datagram, n > 0 ? int(n) : 0);
    };
    qputenv("NOTIFY_SOCKET", path);
    qputenv("WATCHDOG_USEC", "300000");
    const bool started = startServer({QStringLiteral("--server-name"), QStringLiteral("alerts.internal")});
    qunsetenv("NOTIFY_SOCKET");
    qunsetenv("WATCHDOG_USEC");
    QVERIFY(started);
    QCOMPARE(heard(), QByteArray("READY=1"));
    QCOMPARE(heard(), QByteArray("WATCHDOG=1"));
    QCOMPARE(heard(), QByteArray("WATCHDOG=1"));

    // SIGHUP (a certificate to read again, with TLS) ends nothing; the name
    // given is served, another is not.
    ::kill(pid_t(m_server->processId()), SIGHUP);
    QCOMPARE(status(QStringLiteral("nobody")), QStringLiteral("2"));
    auto statusWithHost = [this](const QByteArray &host) {
        return servertest::exchange(m_port, "GET /alertsystem/status.php?username=nobody HTTP/1.1\r\nHost: " + host
                                                + "\r\nConnection: close\r\n\r\n").left(12);
    };
    QCOMPARE(statusWithHost("alerts.internal:8080"), QByteArray("HTTP/1.1 200"));
    QCOMPARE(statusWithHost("elsewhere.example"), QByteArray("HTTP/1.1 421"));

    QVERIFY(stopServer());
    QByteArray last;
    do
        last = heard();
    while (last == "WATCHDOG=1");
    QCOMPARE(last, QByteArray("STOPPING=1"));
    ::close(manager);
}

QTEST_GUILESS_MAIN(TestAlertServerCli)
#include "tst_alertserver_cli.moc"
