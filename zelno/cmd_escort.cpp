#include <sys/stat.h>

#include "ozk/ozk.h"
#include "prompt/prompt.h"
#include "zelno/commands.h"
#include "zelno/conf.h"
#include "zelno/control.h"
#include "zelno/login.h"
#include "zelno/menu.h"

namespace zelno {

ozk::Err CmdEscort::Run(const std::string& config) {
  return ozk::Catch([&] {
    // Recordings are for root and the service's group only.
    ::umask(027);
    ozk::Assert(loadConfig(config));
    EscortSession& s = Session();
    s.Cookie = Cookie;
    s.Window = Window;

    // The window starts with its plain title.
    notifyEvent(Cookie, Window, "");
    // Another terminal of this browser may hold a sign-in already; any
    // failure to find one means signing in here.
    if (const auto [held, err] = getCookie(Cookie, ""); !err) {
      s.Login = held.Login;
      s.Token = held.Token;
    } else {
      const usr u = login();
      s.Login = u.Login;
      s.Token = u.Token;
    }
    setCookie(Cookie, Window, s.Login, s.Token);
    startTicker(300);
    initServerList();

    ozk::Stdout()->Write("请输入命令（可以使用TAB或⬇ 选择）\n");
    prompt::Options opt;
    opt.Prefix = "> ";
    opt.Complete = completer;
    opt.ShowCompletionAtStart = true;
    prompt::Prompt(std::move(opt)).Run(executor);
  });
}

}  // namespace zelno
