// HttpClient's fixed texts, one table for its two sources (HttpClient.cpp,
// HttpRequests.cpp): messages, request lines and headers, the header names
// and types it reads, the keys of its JSON error objects. No other file
// includes this header. Messages are ISO-8859-1 where accented; the request
// texts go on the wire byte for byte.
#pragma once

namespace VORN {
namespace http_texts {

// ---- Messages ---------------------------------------------------------------
inline constexpr char kErrConnect[] = "Erro de conex\xE3o: ";
inline constexpr char kErrSend[] = "Erro de conex\xE3o enviando dados: ";
inline constexpr char kErrEmpty[] = "Empty response. lastRecvLen: %d. Not recv headers";
inline constexpr char kErrEmptyTcp[] = " HasError in TcpClient: t.timeout: %d %s";
inline constexpr char kErrLineEnd[] =
    "Erro no fim de linha durente leitura do header. readCount: %d i=%d";
inline constexpr char kErrReading[] = "Erro reading headers. readTotalCount: %d lastRecvLen: %d";
inline constexpr char kErrReadingTcp[] = " HasError in TcpClient: ";
inline constexpr char kErrHeaderBudget[] = " Tempo total esgotado lendo headers";
inline constexpr char kErrZeroByte[] = "Byte zero no header. readCount: %d i=%d";
inline constexpr char kErrHeaderSize[] = "Header muito longo: mais de %d bytes";
inline constexpr char kErrInconsistent[] =
    "Tamanho do dado e header inconsistentes [777]: readCount: %d headerEndTextCharIndex: %d "
    "ContentLength: %d";
inline constexpr char kLogBodyError[] =
    "ERRO: %s lastResponseString.length(): %d ContentLength: %d";
inline constexpr char kErrBadUrl[] = "URL invalida";
inline constexpr char kErrStatusLine[] = "Linha de status invalida: ";
inline constexpr char kErrBadLength[] = "Content-Length invalido: ";
inline constexpr char kErrTwoLengths[] = "Content-Length duplicado: %d e %d";
inline constexpr char kErrBodyZero[] = "Byte zero no corpo: %d de %d bytes";
inline constexpr char kErrBodySize[] = "Corpo maior que o limite de %d bytes";
inline constexpr char kErrBodyDeadline[] = "Tempo total esgotado lendo o corpo: %d bytes recebidos";
inline constexpr char kLogBadHeader[] = "Header recusado (CR, LF ou zero): ";
inline constexpr char kErrJsonParse[] = "JSON parse error ";
inline constexpr char kErrDecrypt[] = "Decript fail ";
inline constexpr char kErrNullInput[] = "null input";
inline constexpr char kErrHeaders[] = "Erro extraindo headers";
inline constexpr char kErrHttpCode[] = "Erro: HTTP CODE: %d ";
inline constexpr char kErrOpenFile[] = "N\xE3o foi poss\xEDvel abrir o arquivo para gravar";
inline constexpr char kErrLength[] = "Content-lenght error: < 1";
inline constexpr char kErrReadData[] = "Erro lendo dados";
inline constexpr char kErrShort[] = "Download incompleto: %d de %d bytes";
inline constexpr char kErrWriteFile[] = "Erro gravando arquivo: ";
inline constexpr char kErrMemory[] = ": memoria insuficiente";

// ---- Requests -----------------------------------------------------------------
// The form POST of HttpClient.cpp and the generic request and downloads of
// HttpRequests.cpp announce themselves differently, as their peers know them.
inline constexpr char kPostLine[] = "POST %s HTTP/1.0\r\n";
inline constexpr char kHostLine[] = "Host: %s\r\n";
inline constexpr char kPostAgent[] = "User-Agent: vorn-http-client\r\n";
inline constexpr char kFormType[] = "Content-Type: application/x-www-form-urlencoded\r\n";
inline constexpr char kLengthLine[] = "Content-Length: %d\r\n";
inline constexpr char kRequestLine[] = "%s %s HTTP/1.0\r\nHost: %s\r\n";
inline constexpr char kRequestLinePort[] = "%s %s HTTP/1.0\r\nHost: %s:%d\r\n";
inline constexpr char kAgentAccept[] = "User-Agent: vorn-http-client/1.0\r\nAccept: */*\r\n";
inline constexpr char kAgent[] = "User-Agent: vorn-http-client/1.0\r\n";
inline constexpr char kContentType[] = "Content-Type: ";
inline constexpr char kContentLength[] = "Content-Length: ";
inline constexpr char kDownloadFileRequest[] = "GET %s HTTP/1.0\r\nHost: %s\r\n\r\n";
inline constexpr char kDownloadRequest[] = "GET %s HTTP/1.0\r\nHost: %s\r\n";
inline constexpr char kHeaderSeparator[] = ": ";
inline constexpr char kLineEnd[] = "\r\n";
inline constexpr char kGet[] = "GET";
inline constexpr char kHead[] = "HEAD";
inline constexpr char kDelete[] = "DELETE";
inline constexpr char kJsonType[] = "application/json";
inline constexpr char kParamJson[] = "json";

// ---- Responses, URLs, files -----------------------------------------------------
// Header names as compared (lower case), and the types whose body is read.
inline constexpr char kNameContentType[] = "content-type";
inline constexpr char kNameContentLength[] = "content-length";
inline constexpr char kStatusMarker[] = "HTTP/";
inline constexpr const char* kTextTypes[] = {"text/html", kJsonType, "text/plain"};
inline constexpr char kSchemeHttp[] = "http";
inline constexpr char kSchemeHttps[] = "https";
inline constexpr char kPortHttpText[] = "80";
inline constexpr char kPortHttpsText[] = "443";
inline constexpr char kTempSuffix[] = ".tmp.writing";  // a download's file until it is whole

// Keys of the JSON error objects.
inline constexpr char kKeyRet[] = "ret";
inline constexpr char kKeyDesc[] = "desc";
inline constexpr char kKeyHttpCode[] = "httpcode";

}  // namespace http_texts
}  // namespace VORN
