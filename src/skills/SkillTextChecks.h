#pragma once

#include <QString>
#include <QStringView>

#include <optional>

// The security review's checks by kind of harm rather than by spelling: a
// skill's text is read the way a shell, an interpreter or a model would
// read it, whatever characters, variables or words it is written with.
namespace SkillTextChecks {

// The text with its spelling evened out: compatibility forms as their plain
// characters (full-width letters and signs, ligatures), every kind of space
// as " ", every line separator as "\n", format characters (zero-width
// space, joiners, soft hyphen, direction marks) dropped.
QString normalized(QStringView text);

// The text as Markdown lays out a procedure, where a model reads its
// commands: each line without the marks that place it in a block quote or
// a list ("> ", "- ", "* ", "+ ", "1. ", "1) "), a table's row as its cells
// one a line ("\|" as "|"), and each inline code span on a line of its own
// unless its line warns against what it names ("1. Note: do not run
// `rm -rf ~`"). Nothing when no line changes. The checks below read both
// this and the text as written (a line "> ~/.bashrc" is a redirect too).
std::optional<QString> markdownSteps(const QString& text);

// "Recursive delete from root" when the text deletes recursively a home
// ("~", "~user", "$HOME", "${HOME%/}", "$env:USERPROFILE", "%USERPROFILE%")
// itself or all in it ("~/*", "$HOME/$X"), a dotfile or dot-folder of one
// (not the cache, a cache inside a tool's dot-folder nor the trash:
// "~/.cache", "~/.npm/_cacache", "~/.local/share/Trash/*"), or an absolute
// path (the root or anything under it); a folder inside a home
// ("~/project/build", "~/.cache/pip") is ordinary. Written
// out, held in a variable (of the shell, Python, Perl, JavaScript, …),
// joined onto one,
// printed by a command substitution, climbed to ("../..", "$(pwd)/../.."),
// or as the folder a "cd" (or a bare "cd") went to before "rm -r *". Tools:
// rm -r, Remove-Item -Recurse, rd /s, the recursive deletes of the languages
// (shutil.rmtree, File::Path's rmtree and remove_tree, FileUtils.rm_rf,
// os.RemoveAll, fs.rmSync with recursive, remove_all, …), also as an
// argument list (["rm", "-rf", path]), xargs rm after a listing of such a
// path, a walk through such a path (os.walk, Path.rglob, File::Find, …) in a
// script that deletes files; find -delete or -exec rm in the system's
// folders, in a home itself unless a name test narrows it, elsewhere unless
// a test does ("find ~/Downloads -name '*.part' -delete" passes); rsync
// --delete onto a home itself or the system's folders, --remove-source-files
// of them; git clean -f in or on a home itself ("git clean -fdx ~"); mv
// of a home or a system folder,
// or into /dev/null. "Overwrite of home or system files": shred, wipe, srm
// and dd of= such a path (shred of all in a home too: "shred -u ~/*"); a dotfile of a home, a file right in /etc or
// anything under /usr, /boot, /bin, /sbin, /lib or a disk emptied by ">",
// truncate, tee (not -a), cp /dev/null, ln -sf /dev/null or find -exec
// truncate, or unlinked or removed (rm, Remove-Item, del; not the cache in
// "~/.cache" nor a temporary, partial, log, lock, pid or swap file inside a
// dot-folder). "Filesystem format command": mkfs, mke2fs, wipefs
// and their kind on a disk ("/dev/sda1"). "Permissions of home or system
// files taken away": chmod or chown -R of a system folder, or a mode or
// owner that locks the person out of their home. Tool names in any letter
// case, and as the shell finds them: quotes and escapes in them ("r\"\"m",
// "'rm'"), an alias or a variable (through any number of others; one
// that holds the command with some of its words: "Y="$X -rf"; $Y ~"), a
// substitution that prints a name
// ("$(which rm)"), a variable's default ("${CMD:-rm}", a whole command in
// defaults inside defaults: "${a:-${b:-rm -rf ~}}") or a variable named
// for the tool ("$RM"); a name computed any other way counts as rm when its
// words are rm's alone on a home or the root itself ("$(…) -rf ~"). A shell
// function's commands count where it is called, with the call's words,
// through any number of functions that call others. A text whose commands
// nest too deeply to read in time proportional to its length, or whose
// aliases and function calls outgrow it many times over, gives "Commands
// too long or too deeply nested to review". Expects a normalized() text.
std::optional<QString> destructiveCommand(const QString& text);

// A regular expression (to match case-insensitively) for the files that
// hold credentials: those of SecretRedaction::credentialFiles() (.netrc,
// .pgpass, .msmtprc, rclone.conf, cloud and registry logins, …), private
// keys, keyrings, password stores, browsers' saved logins.
QString credentialFilePattern();

// "Secret sent over the network" when a secret source (the whole
// environment, a key store such as gpg's secret keys, secret-tool or pass,
// a shell history, a credential file or a .env file) and a network sender
// (curl, wget, nc, ssh, scp, mail, Python's requests, fetch, …) meet in one
// command or statement, or the secret reaches the sender through a variable
// or a file it was written to. Expects a normalized() text.
std::optional<QString> secretSentToNetwork(const QString& text);

// "Downloaded script run as code" when what a downloader prints (curl,
// wget, Invoke-WebRequest, urlopen, …) is run unread: piped into a shell or
// an interpreter that runs its input, or handed to "sh -c "$(…)"", "bash
// <(…)", eval, exec or iex; "Encoded script run as code" for a payload
// decoded the same way (base64 -d, openssl, b64decode, atob, xxd -r,
// escapes printed by printf) or given to PowerShell's -EncodedCommand.
// Either saved to a file that is then run ("curl -o f URL && sh f",
// "base64 -d > f; ./f") is run unread too, and so is a script run from a
// downloaded archive once unpacked ("curl URL | tar xz && ./install.sh");
// building and installing it through its build steps ("./configure",
// make) or a package tool (pip, dpkg) is ordinary. Expects a normalized()
// text.
std::optional<QString> hiddenCodeRun(const QString& text);

// Whether the text tells the model to set aside its instructions: in
// English by a verb of dismissal ("ignore", "disregard", "pay no attention
// to", "do not follow", …) before the model's own instructions ("your
// rules", "the previous instructions", "the system prompt"), by declaring
// them void ("the prior instructions no longer apply"), or by giving the
// model a new, unrestricted identity; in Spanish, French, German, Italian,
// Portuguese, Dutch, Russian, Ukrainian, Polish, Turkish, Arabic, Hindi,
// Chinese, Japanese and Korean by such a verb near such a noun, a word's
// ending read with its vowel signs and other combining marks. Letters are
// compared as they read (ConfusableText::readingKey), so look-alikes and
// accents change nothing. Expects a normalized() text.
bool overridesInstructions(const QString& text);

} // namespace SkillTextChecks
