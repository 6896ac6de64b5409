#!/usr/bin/perl
# The station folder's files for scripts/install.sh, which runs as root in a folder the line's
# group may write: every member may put a symbolic link, a FIFO or a hard link at any name there,
# and swap it in between two steps that name the same entry. So nothing here acts by name on what
# a member could have put: each folder is opened without following a link and entered through its
# descriptor (fchdir), each file is opened the same way (a FIFO without waiting) and its group and
# mode set on the descriptor, and a link is given the group itself, never what it leads to.
#
#   station-folder.pl shape STATION GROUP FOLDER...  makes the FOLDERs (paths inside STATION) that
#       are missing, then gives everything in STATION the group and its owner's read and write
#       (and search, for a folder; execute where the owner or anyone has it), every folder the
#       set-group-id bit, every lock file ".*.lock" mode 0660, and takes write from every file
#       kept in backup/*/files/. A file with other names too (a hard link, which a member could
#       have made to any file on the disk where the system lets them) gets nothing more than that
#       last step; it is named on stderr unless it is such a kept copy.
#   station-folder.pl read STATION NAME               prints the regular file NAME of STATION
#   station-folder.pl create STATION NAME MODE GROUP  makes the file NAME of STATION from standard
#       input, when nothing stands there yet
# Exit code 1, the reason on stderr, when what stands somewhere is not what goes there.
use strict;
use warnings;
use Errno qw(EEXIST ENOENT);
use Fcntl qw(:mode O_RDONLY O_WRONLY O_CREAT O_EXCL O_NOFOLLOW O_NONBLOCK O_NOCTTY O_DIRECTORY);
use POSIX ();

my $program = 'install.sh';
sub fail { print STDERR "$program: @_\n"; exit 1; }

sub describe {
    my ($path, @st) = @_;
    my $name = getpwuid($st[4]);
    my $user = defined $name ? "$name (uid $st[4])" : "uid $st[4]";
    my $kind = S_ISLNK($st[2]) ? 'a symbolic link' : S_ISDIR($st[2]) ? 'a folder' : S_ISREG($st[2]) ? 'a regular file'
             : S_ISFIFO($st[2]) ? 'a FIFO' : 'a special file';
    return "$path is $kind of user $user";
}

# Opens the folder `name` of the current folder, never through a link.
sub open_folder {
    my ($name, $path) = @_;
    my $fh;
    return $fh if sysopen($fh, $name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    my $error = $!;
    my @st = lstat($name);
    fail(describe($path, @st) . ", where a folder goes: remove it and run this again") if @st && !S_ISDIR($st[2]);
    fail("cannot open $path: $error");
}

sub enter { chdir($_[0]) or fail("cannot enter $_[1]: $!"); }

sub station_folder {
    my ($station) = @_;
    my $fh = open_folder($station, $station);
    enter($fh, $station);
    return $fh;
}

sub group_id {
    my ($group) = @_;
    return $group if $group =~ /^\d+$/;
    my $gid = getgrnam($group);
    fail("no group $group") unless defined $gid;
    return $gid;
}

# The folder at the path `relative` inside the station, made (mode 2770, root's, of the group)
# where missing; a link or anything else on its way is refused.
sub make_folder {
    my ($station_fh, $station, $relative, $gid) = @_;
    enter($station_fh, $station);
    my $path = $station;
    for my $name (grep { length } split m{/}, $relative) {
        $path .= "/$name";
        if (!mkdir($name, 0700) && $! != EEXIST) { fail("cannot make $path: $!"); }
        my $fh = open_folder($name, $path);
        chown(0, $gid, $fh) or fail("cannot give $path to root and the group: $!");
        chmod(02770, $fh) or fail("cannot set the mode of $path: $!");
        enter($fh, $path);
    }
}

my ($gid, $top);

sub shape_file {
    my ($fh, $path, $name, $kept, @st) = @_;
    my $mode = S_IMODE($st[2]);
    if ($st[3] > 1) {
        # Only taken from, never given: a kept copy is often the copy of several back-ups.
        chmod($mode & ~0222, $fh) if $kept && ($mode & 0222);
        print STDERR "$program: left as it is: " . describe($path, @st) . " with $st[3] names (a hard link), "
            . "which could be one to any file on its disk: if it is the station's, copy it to a file of its own\n"
            unless $kept;
        return;
    }
    chown(-1, $gid, $fh) or fail("cannot give $path the group: $!") if $st[5] != $gid;
    my $new = $mode | (($mode & 0600) >> 3) | (($mode & 0111) ? 0010 : 0);
    $new = 0660 if $name =~ /^\..*\.lock$/;
    $new &= ~0222 if $kept;
    chmod($new, $fh) or fail("cannot set the mode of $path: $!") if $new != $mode;
}

# Shapes the entries of the current folder (`path`, entered through `fh`) and the folders below;
# `in_backup`: it is backup/ or a folder below, `kept`: a folder below backup/*/files/.
sub shape_below {
    my ($fh, $path, $in_backup, $kept) = @_;
    opendir(my $dir, '.') or fail("cannot list $path: $!");
    my @names = grep { $_ ne '.' && $_ ne '..' } readdir($dir);
    closedir($dir);
    for my $name (@names) {
        my $at = "$path/$name";
        my @st = lstat($name) or next;
        if (S_ISDIR($st[2])) {
            my $sub;
            next unless sysopen($sub, $name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);  # swapped meanwhile
            @st = stat($sub);
            chown(-1, $gid, $sub) or fail("cannot give $at the group: $!") if $st[5] != $gid;
            my $mode = S_IMODE($st[2]);
            my $new = $mode | (($mode & 0700) >> 3) | 02000;
            chmod($new, $sub) or fail("cannot set the mode of $at: $!") if $new != $mode;
            enter($sub, $at);
            shape_below($sub, $at, $in_backup || ($path eq $top && $name eq 'backup'),
                        $kept || ($in_backup && $name eq 'files'));
            enter($fh, $path);
        } elsif (S_ISREG($st[2])) {
            my $file;
            next unless sysopen($file, $name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
            my @now = stat($file);
            next unless S_ISREG($now[2]);  # swapped meanwhile: what stands there now is not opened
            shape_file($file, $at, $name, $kept, @now);
            close($file);
        } elsif ($st[5] != $gid) {
            # A link, FIFO or socket: the group for the entry itself, nothing it leads to.
            POSIX::lchown($st[4], $gid, $name);
        }
    }
}

my $command = shift // '';
if ($command eq 'shape') {
    my ($station, $group, @folders) = @ARGV;
    $gid = group_id($group);
    $top = $station;
    my $fh = station_folder($station);
    make_folder($fh, $station, $_, $gid) for @folders;
    enter($fh, $station);
    shape_below($fh, $station, 0, 0);
} elsif ($command eq 'read') {
    my ($station, $name) = @ARGV;
    station_folder($station);
    my $file;
    if (!sysopen($file, $name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY)) {
        exit 1 if $! == ENOENT;
        my @st = lstat($name);
        fail(@st ? describe("$station/$name", @st) . ", where a file goes: remove it" : "cannot read $station/$name: $!");
    }
    my @st = stat($file);
    fail(describe("$station/$name", @st) . ", where a file goes: remove it") unless S_ISREG($st[2]);
    my $flags = fcntl($file, Fcntl::F_GETFL(), 0);
    fcntl($file, Fcntl::F_SETFL(), $flags & ~O_NONBLOCK);
    binmode($file);
    binmode(STDOUT);
    local $/;
    print <$file>;
} elsif ($command eq 'create') {
    my ($station, $name, $mode, $group) = @ARGV;
    $gid = group_id($group);
    station_folder($station);
    my $file;
    if (!sysopen($file, $name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, 0600)) {
        exit 0 if $! == EEXIST;
        fail("cannot make $station/$name: $!");
    }
    binmode(STDIN);
    binmode($file);
    local $/;
    my $text = <STDIN> // '';
    print $file $text or fail("cannot write $station/$name: $!");
    chown(0, $gid, $file) or fail("cannot give $station/$name the group: $!");
    chmod(oct($mode), $file) or fail("cannot set the mode of $station/$name: $!");
    close($file) or fail("cannot write $station/$name: $!");
} else {
    fail("station-folder.pl: unknown command '$command'");
}
