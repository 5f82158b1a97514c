<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ja_JP" sourcelanguage="en">
<context>
    <name>DlgDownload</name>
    <message>
        <source>Kelvra Updater</source>
        <translation>Kelvra アップデーター</translation>
    </message>
    <message>
        <source>Time Remaining: %1 seconds ( %2/%3 MB)</source>
        <translation>残り時間: %1 秒 (%2/%3 MB)</translation>
    </message>
    <message>
        <source>MainWindow</source>
        <translation>メイン ウィンドウ</translation>
    </message>
    <message>
        <source>Time Remaining: 31 seconds ( 0.16/1.56 MB)</source>
        <translation>残り時間: 31 秒 (0.16/1.56 MB)</translation>
    </message>
    <message>
        <source>Description:</source>
        <translation>説明:</translation>
    </message>
    <message>
        <source>Cannel</source>
        <translation>キャンセル</translation>
    </message>
    <message>
        <source>Verifying the update...</source>
        <translation>更新を検証しています...</translation>
    </message>
    <message>
        <source>Unpacking the update...</source>
        <translation>更新を展開しています...</translation>
    </message>
</context>
<context>
    <name>DlgMessage</name>
    <message>
        <source>Download completed. Please close Kelvra Reader when you complete your job, and click &quot;Install&quot;.</source>
        <translation>ダウンロードが完了しました。作業が終わったら Kelvra Reader を閉じて、[インストール] をクリックしてください。</translation>
    </message>
    <message>
        <source>Could not create a folder for the update. Kelvra Reader was not updated.</source>
        <translation>更新用のフォルダーを作成できませんでした。Kelvra Reader は更新されていません。</translation>
    </message>
    <message>
        <source>Could not download the update. Please check your network connection. Kelvra Reader was not updated.</source>
        <translation>更新をダウンロードできませんでした。ネットワーク接続を確認してください。Kelvra Reader は更新されていません。</translation>
    </message>
    <message>
        <source>Could not unpack the downloaded update. Kelvra Reader was not updated.</source>
        <translation>ダウンロードした更新を展開できませんでした。Kelvra Reader は更新されていません。</translation>
    </message>
    <message>
        <source>Could not verify the downloaded update. It was not installed, and Kelvra Reader was not updated.</source>
        <translation>ダウンロードした更新を検証できませんでした。更新はインストールされず、Kelvra Reader は更新されていません。</translation>
    </message>
    <message>
        <source>Could not connect to the server. Please check your network connection.</source>
        <translation>サーバーに接続できませんでした。ネットワーク接続を確認してください。</translation>
    </message>
    <message>
        <source>Could not save the update. Please check the free disk space.</source>
        <translation>更新を保存できませんでした。ディスクの空き容量を確認してください。</translation>
    </message>
    <message>
        <source>There is not enough free disk space for the update (%1 MB needed in &quot;%2&quot;). Kelvra Reader was not updated.</source>
        <translation>ディスクの空き容量が不足しているため、更新できません (「%2」に %1 MB 必要です)。Kelvra Reader は更新されていません。</translation>
    </message>
    <message>
        <source>The server sent more than the announced size of the update. Kelvra Reader was not updated.</source>
        <translation>サーバーから、更新情報に示されたサイズを超えるデータが送られてきました。Kelvra Reader は更新されていません。</translation>
    </message>
    <message>
        <source>Could not start the update installer &quot;%1&quot;. Kelvra Reader was not updated.</source>
        <translation>更新のインストーラー「%1」を起動できませんでした。Kelvra Reader は更新されていません。</translation>
    </message>
    <message>
        <source>Install</source>
        <translation>インストール</translation>
    </message>
    <message>
        <source>The temporary folder can be changed by other users (it is writable by them and has no sticky bit), so the update cannot be made safely. Kelvra Reader was not updated.</source>
        <translation>一時フォルダーを他のユーザーが変更できるため (他のユーザーに書き込み権限があり、スティッキー ビットが設定されていません)、更新を安全に行えません。Kelvra Reader は更新されていません。</translation>
    </message>
    <message>
        <source>Kelvra Updater</source>
        <translation>Kelvra アップデーター</translation>
    </message>
    <message>
        <source>Tips</source>
        <translation>ヒント</translation>
    </message>
    <message>
        <source>Kelvra Reader is already up to date.</source>
        <translation>Kelvra Reader は最新の状態です。</translation>
    </message>
    <message>
        <source>A new version (%1) of Kelvra Reader is available. Do you want to download it?</source>
        <translation>Kelvra Reader の新しいバージョン (%1) が利用可能です。ダウンロードしますか?</translation>
    </message>
    <message>
        <source>The update folder &quot;%1&quot; cannot be used, so Kelvra Reader cannot be updated. It must be a folder of your own that nobody else can write to.</source>
        <translation>更新フォルダー「%1」を使用できないため、Kelvra Reader を更新できません。ご自身が所有し、他のユーザーが書き込めないフォルダーである必要があります。</translation>
    </message>
    <message>
        <source>The update server&apos;s reply could not be read. Please try again later.</source>
        <translation>更新サーバーからの応答を読み取れませんでした。しばらくしてから、もう一度お試しください。</translation>
    </message>
    <message>
        <source>An update is already in progress.</source>
        <translation>更新は既に実行中です。</translation>
    </message>
</context>
<context>
    <name>DlgUpdateChecking</name>
    <message>
        <source>Kelvra Updater</source>
        <translation>Kelvra アップデーター</translation>
    </message>
    <message>
        <source>Checking for Updates...</source>
        <translation>更新を確認しています...</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>キャンセル</translation>
    </message>
</context>
</TS>
